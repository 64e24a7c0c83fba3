// What to render, as the command line asks for it: a plain description of the job, with every
// animated value a function of the frame. Making one checks everything on the command line
// before any file is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "render/base/HostContext.h"
#include "render/image/ImageFiles.h"
#include "render/job/Maps.h"
#include "render/job/Track.h"
#include "render/lens/LensCall.h"
#include "render/source/Source.h"
#include "render/video/Video.h"

namespace render {

// The name --env-track gives a video source's own camera motion track.
constexpr const char* cameraMotionTrack = "camm";

struct Job {
    std::string lens;
    std::string library;
    std::string hostModule;
    std::string declarations;
    std::vector<LensSetting> lensSettings;
    // Zero for the default size, which depends on whether the lens takes parameters.
    int width = 0;
    int height = 0;
    int samples = 1;
    int threads = 1;
    // The whole sequence, which animations run over, and the part of it this run renders.
    FrameRange sequence;
    FrameRange chunk;
    // Whether file names carry the frame number: for a sequence, or a range given by numbers.
    bool numbered = false;
    // Whether --frames named the frames; if not, a video source's are all of its frames.
    bool framesGiven = false;
    // Frames whose file is already there are left as they are (outputs appear only whole).
    bool skipExisting = false;
    // Whether a view that does not change is asked of the lens once for all frames.
    bool viewCache = true;
    long long pixelBudget = 0;
    std::string out;
    OutputFormat outputFormat;
    // A video file (by --out's extension) instead of an image per frame.
    std::optional<VideoOutput> video;
    // Frames per second of a video output when the source gives none.
    int rateNumerator = 30;
    int rateDenominator = 1;
    bool rateGiven = false;
    // Whether a video output takes a video source's sound.
    bool copyAudio = true;
    // Whether the run joins the chunk files of a video output instead of rendering.
    bool join = false;
    // The source (one, or a sequence of them, one per frame) as the surroundings; else the scene.
    std::optional<std::string> sourceName;
    // Whether the source is a video: frame N of the sequence is its Nth frame.
    bool videoSource = false;
    // A video's streams joined side by side into one source; empty for its main one.
    std::vector<int> videoStreams;
    // Whether the run goes on until the source ends: a piped video without --frames.
    bool untilSourceEnds = false;
    // Whether --env-projection was given: a video's spherical metadata says it otherwise.
    bool projectionGiven = false;
    // What the image is a picture of, and how it is turned.
    SourceSettings source;
    SourceFilter filter = SourceFilter::Footprint;
    Animated yaw, pitch, roll;
    // The options whose values animate, as named on the command line (--param's apart, typed
    // only when the lens's declarations are read).
    std::vector<std::string> animatedOptions;
    // The source video's sound over the run's frames, as WAV (one file a channel with split).
    std::string soundOut;
    bool soundSplit = false;
    // The view's maps into the source, written beside the frames.
    MapFiles maps;
    // Track files turning the camera, and the source, frame by frame (empty for none).
    std::string track;
    std::string envTrack;  // or cameraMotionTrack
    TrackReading trackReading;
    Animated exposure;                    // in stops
    std::optional<HostColor> background;  // linear light, opaque

    // The file frame N is written to: the output name with the number where a %d or %05d in
    // it says (NAME_00001.EXT), else before the extension when the files are numbered
    // (NAME.0001.EXT).
    std::string outputFor(int frame) const;
    // Another file of frame N (a map), named as image outputs are.
    std::string numberedFor(const std::string& name, int frame) const;
    // The source of frame N: the name with its frame number (%d, %04d) filled in.
    std::string sourceFileFor(int frame) const;
    // Whether each frame reads its own source.
    bool sourcePerFrame() const;
};

// Refuses (RenderError) an animation over a run of one frame, or over a piped video's frames,
// which are known only at its end; option names the animated value.
void checkAnimatedOver(const Job& job, const std::string& option);
// The same for every option in job.animatedOptions.
void checkAnimatedOver(const Job& job);

}  // namespace render
