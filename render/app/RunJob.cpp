#include "render/app/RunJob.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "render/app/Progress.h"
#include "render/base/Platform.h"
#include "render/base/Rotation.h"
#include "render/base/SafeFiles.h"
#include "render/base/ThreadPool.h"
#include "render/frame/FrameOutput.h"
#include "render/frame/Renderer.h"
#include "render/image/ImageFiles.h"
#include "render/job/Sequence.h"
#include "render/job/Track.h"
#include "render/lens/LensCall.h"
#include "render/scene/Scene.h"
#include "render/source/Source.h"
#include "render/video/Video.h"

namespace render {
namespace {

// The most a still view's rays may take; a larger view asks the lens at every frame.
constexpr size_t stillViewBytes = size_t(1) << 30;
// The most a still view's plans of where each sample reads may take; the bands past it find
// where they read again at every frame. (Filtered, a plan takes about 26 bytes a pixel: a
// 2048x2048 view keeps all of its own, a 4096x4096 one about three fifths, and the memory of
// an 8192x4096 sequence stays well under that of keeping a remap table.)
constexpr size_t stillPlanBytes = size_t(256) << 20;

// What the renderer sets up once for a job: the lens with its parameters, and the camera.
struct Setup {
    Declarations declarations;
    const ShaderDeclaration* shader = nullptr;
    Lens lens;
    LensParameters parameters;
    Camera camera;
    // Whether the view is the same in every frame: nothing the lens sees is animated.
    bool still = false;
    // What the lens does with each sample of a still view, once asked.
    std::shared_ptr<const StillView> stillView;
    // Where each sample of a still view reads in the source, and the source's shape they
    // were found on.
    std::unique_ptr<ViewPlans> plans = std::make_unique<ViewPlans>(stillPlanBytes);
    std::vector<int> planShape;
    bool keepPlans = false;  // for later frames
    // A video source, open for the whole run.
    std::unique_ptr<VideoReader> video;
    // A video output, written over the whole run (owned by the run, which ends it before its
    // pool: a frame may be in the pool's hands), and what its summary says of its level.
    VideoWriter* videoOut = nullptr;
    std::string videoLevel;
    // How the source was read, where the command line did not say (for the summary).
    std::string sourceNote;
    // The camera's track, and the source's.
    std::optional<OrientationTrack> track, envTrack;
    // Whether the view changes from frame to frame: maps are then written for each.
    bool viewAnimated = false;
};

// Refuses a job whose output would overwrite one of its inputs: each name is looked up once.
void checkOutputs(const Job& job) {
    std::map<platform::FileIdentity, std::string> inputs;  // what names each existing input
    const auto addInput = [&](const char* what, const std::string& path) {
        platform::FileIdentity identity;
        if (platform::identityOf(path, identity)) {
            inputs.emplace(identity, what);
        }
    };
    addInput("--library", job.library);
    addInput("--declarations", job.declarations);
    addInput("host module", job.hostModule);
    if (job.sourceName) {
        // (A video is one file for all its frames.)
        const int last =
            job.sourcePerFrame() && !job.videoSource ? job.chunk.last : job.chunk.first;
        for (int f = job.chunk.first; f <= last; ++f) {
            const std::string name = job.sourceFileFor(f);
            if (!namesSixFiles(job.source, name)) {
                addInput("--env", name);
                continue;
            }
            for (int face = 0; face < cubeFaces; ++face) {
                addInput("--env", faceFileName(job.source, name, CubeFace(face)));
            }
        }
    }
    // (A run until its source ends has no last frame: its first output stands for the rest.)
    const int lastOutput = job.untilSourceEnds ? job.chunk.first : job.chunk.last;
    for (int f = job.chunk.first; f <= lastOutput && !inputs.empty(); ++f) {
        const std::string output = job.outputFor(f);
        platform::FileIdentity identity;
        if (!platform::identityOf(output, identity)) {
            continue;
        }
        if (const auto input = inputs.find(identity); input != inputs.end()) {
            throw RenderError("--out " + quote(output) + " is the same file as the " +
                              input->second + " input");
        }
    }
}

// The source of frame f, read as the command line names it (or frame f of the video), with
// the pool's help.
void readFrameSource(const Job& job, VideoReader* video, int f, std::optional<Source>& source,
                     ThreadPool& pool) {
    source.reset();
    try {
        if (video != nullptr) {
            source.emplace(readVideoFrame(*video, f - 1LL, *job.sourceName, job.source), job.filter,
                           pool);
        } else {
            source.emplace(job.sourceFileFor(f), job.source, job.pixelBudget, job.filter, pool);
        }
    } catch (const OverPixelBudget& error) {
        throw RenderError(std::string("--env ") + error.what() + " (raise it with --max-pixels)");
    } catch (const RenderError& error) {
        const std::string frame =
            job.sourcePerFrame() ? "(frame " + std::to_string(f) + ") " : std::string();
        throw RenderError("--env " + frame + error.what());
    } catch (const VideoEnded&) {
        if (job.untilSourceEnds && f > job.chunk.first) {
            throw;  // the run's end
        }
        throw RenderError("--env standard input: the video ended before frame " +
                          std::to_string(f));
    }
}

// The source video's own camera motion track, its times from the video's first frame.
OrientationTrack cameraMotionOf(const Job& job, const VideoReader* video) {
    const std::string what = std::string("--env-track ") + cameraMotionTrack + ": ";
    if (video == nullptr) {
        throw RenderError(what + "the track is a video --env's own, and the --env is no video");
    }
    std::vector<OrientationTrack::TimedTurn> turns;
    try {
        const double start = video->secondsAt(0);
        std::vector<double> frameTimes;
        for (int f = job.chunk.first; f <= job.chunk.last; ++f) {
            frameTimes.push_back(video->secondsAt(f - 1LL));
        }
        for (const CameraTurnSample& sample : readCameraTurns(*job.sourceName, frameTimes)) {
            const double* v = sample.angleAxis;
            turns.push_back({sample.seconds - start, angleAxisMatrix(v[0], v[1], v[2])});
        }
    } catch (const RenderError& error) {
        throw RenderError(what + error.what());
    }
    return OrientationTrack(turns, what + quote(*job.sourceName) + ": ", job.trackReading);
}

Setup prepare(const Job& job, std::unique_ptr<VideoReader> video) {
    checkOutputs(job);
    requireRegularFile(job.library, "--library");
    Setup setup;
    setup.video = std::move(video);
    setup.declarations = parseDeclarations(
        readSmallFile(job.declarations, "--declarations", 1 << 20), job.declarations);
    setup.shader = setup.declarations.find(job.lens);
    if (setup.shader == nullptr) {
        throw RenderError("--lens: unknown lens " + quote(job.lens) + " (not declared in " +
                          quote(job.declarations) + ")");
    }
    setup.parameters = lensParameters(*setup.shader, job.lensSettings, job.declarations);
    // (The command line checked its own options' animations; --param's are typed only now.)
    checkAnimatedOver(job);
    for (const LensSetting& setting : job.lensSettings) {
        const int index = setup.shader->find(setting.parameter);
        if (setup.parameters.values[size_t(index)].animated()) {
            checkAnimatedOver(job, setting.option);
        }
    }
    if (!job.track.empty()) {
        setup.track.emplace(job.track, "--track", job.trackReading);
    }
    if (job.envTrack == cameraMotionTrack) {
        setup.envTrack.emplace(cameraMotionOf(job, setup.video.get()));
    } else if (!job.envTrack.empty()) {
        setup.envTrack.emplace(job.envTrack, "--env-track", job.trackReading);
    }
    setup.viewAnimated = setup.parameters.animated() || job.yaw.animated() ||
                         job.pitch.animated() || job.roll.animated() || setup.track ||
                         setup.envTrack;
    setup.still = !setup.viewAnimated && job.viewCache;
    const bool panoramaLens = setup.shader->parameters.empty();
    setup.camera.width = job.width > 0 ? job.width : (panoramaLens ? 1024 : 512);
    setup.camera.height = job.height > 0 ? job.height : 512;
    try {
        checkPixelBudget("the default size ", setup.camera.width, setup.camera.height,
                         job.pixelBudget);
    } catch (const OverPixelBudget& error) {
        throw RenderError(error.what() + std::string(" (give --size)"));
    }
    setup.camera.position = job.sourceName ? HostVector{0.0f, 0.0f, 0.0f} : sceneEye;
    return setup;
}

// Where a track's key of frame f lies: the frame's number, or for a timed track its time
// from the run's first frame (a video's own clock, else the output's frame rate).
double trackTime(const OrientationTrack& track, const Job& job, const Setup& setup, int f) {
    if (!track.timed()) {
        return f;
    }
    if (setup.video) {
        return setup.video->secondsAt(f - 1LL) - setup.video->secondsAt(0);
    }
    return double(f - 1) * job.rateDenominator / job.rateNumerator;
}

// The camera's turn at frame f: the tracks' (the camera's, then the source's turned back),
// then --yaw, --pitch and --roll within it.
Rotation cameraTurn(const Job& job, const Setup& setup, int f) {
    const float yaw = job.yaw.at(f, job.sequence), pitch = job.pitch.at(f, job.sequence),
                roll = job.roll.at(f, job.sequence);
    if (!setup.track && !setup.envTrack) {
        return cameraRotation(yaw, pitch, roll);
    }
    // (A turn of nothing is left out rather than multiplied in: the same frames, to the bit,
    // as the same turn given another way.)
    std::optional<Matrix3> turn;
    const auto then = [&](const Matrix3& next) { turn = turn ? *turn * next : next; };
    if (setup.envTrack) {
        then(transposed(setup.envTrack->at(trackTime(*setup.envTrack, job, setup, f))));
    }
    if (setup.track) {
        then(setup.track->at(trackTime(*setup.track, job, setup, f)));
    }
    if (yaw != 0.0f || pitch != 0.0f || roll != 0.0f) {
        then(cameraMatrix(yaw, pitch, roll));
    }
    return toRotation(*turn);
}

// Renders frame f of the job into its file; rowsBefore rows of this run are done before it.
void renderJobFrame(const Job& job, Setup& setup, const Source* source, int f, long long rowsBefore,
                    ThreadPool& pool, Progress& progress) {
    FrameSettings frame;
    frame.samples = job.samples;
    frame.pool = &pool;
    frame.parameterBlock = setup.parameters.block.data();
    frame.connectedValues = setup.parameters.valuesAt(f, job.sequence);
    if (source != nullptr) {
        frame.trace = traceSource;
        frame.world = source;
        frame.footprints = source->filter() == SourceFilter::Footprint;
        frame.planner = sourcePlanner(*source);
    } else {
        frame.trace = traceScene;
    }
    Camera& camera = setup.camera;
    camera.toWorld = cameraTurn(job, setup, f);
    frame.progress = [&](int rows) { progress.update(rowsBefore + rows); };

    std::optional<FrameWriter> writer;
    const Grade grade{std::exp2(job.exposure.at(f, job.sequence)),
                      job.background ? &*job.background : nullptr};
    FrameSink sink;
    if (setup.videoOut) {
        sink = frameSinkFor(*setup.videoOut, camera.width, grade);
    } else {
        OutputFormat format = job.outputFormat;
        if (setup.shader->parameters.empty()) {
            // The panorama lens sees the whole sphere: viewers are told so.
            format.panorama = {camera.width, camera.height, 0, 0, camera.width, camera.height};
        }
        writer.emplace(job.outputFor(f), format, camera.width, camera.height);
        sink = frameSinkFor(*writer, camera.width, grade);
    }
    if (setup.still && !setup.stillView) {
        // Asked once, for every frame of the run; a lens that does more than weigh what it
        // traces is asked at every sample of every frame instead.
        setup.stillView = captureView(setup.lens, camera, frame, stillViewBytes);
        setup.still = setup.stillView != nullptr;
    }
    if (setup.stillView && source != nullptr && setup.keepPlans) {
        // Plans found on an image of another size, or laid out otherwise, read wrongly.
        std::vector<int> shape = source->planShape();
        if (shape != setup.planShape) {
            setup.plans->clear();
            setup.planShape = std::move(shape);
        }
        frame.plans = setup.plans.get();
    }
    renderFrame(setup.lens, camera, frame, sink, setup.stillView.get());
    if (writer) {
        writer->commit();
    }
}

// The maps of frame f's view (the camera as the frame left it): one set for a view that does
// not change, numbered as the frames are for one that does.
void writeFrameMaps(const Job& job, const Setup& setup, const Source& source, int f,
                    ThreadPool& pool) {
    const auto name = [&](const std::string& file) {
        return setup.viewAnimated && job.sequence.count() > 1 ? job.numberedFor(file, f) : file;
    };
    MapFiles files = job.maps;
    for (std::string* file : {&files.stmap, &files.pixels, &files.remapX, &files.remapY}) {
        if (!file->empty()) {
            *file = name(*file);
        }
    }
    FrameSettings frame;
    frame.pool = &pool;
    frame.parameterBlock = setup.parameters.block.data();
    frame.connectedValues = setup.parameters.valuesAt(f, job.sequence);
    writeMaps(files, setup.lens, setup.camera, frame, source);
}

// Renders the frames, and returns the time it took; rendered is how many there were.
double renderFrames(const Job& job, Setup& setup, const RunFrames& frames, size_t& rendered) {
    ThreadPool pool(std::min(job.threads, 2 * machineCores() + 2));
    SourceSequence sources(
        job, frames,
        [&](int f, std::optional<Source>& source) {
            readFrameSource(job, setup.video.get(), f, source, pool);
        },
        pool);
    std::unique_ptr<VideoWriter> videoOut;
    if (job.video) {
        VideoOutput output = *job.video;
        output.rateNumerator = job.rateNumerator;
        output.rateDenominator = job.rateDenominator;
        if (setup.video && !job.rateGiven && setup.video->facts().rateNumerator > 0) {
            output.rateNumerator = setup.video->facts().rateNumerator;
            output.rateDenominator = setup.video->facts().rateDenominator;
        }
        output.equirectangular = setup.shader->parameters.empty();  // the panorama lens
        // (A piped video's sound went by with its stream: it is not copied.)
        if (setup.video && job.copyAudio && *job.sourceName != "-") {
            output.audioFrom = *job.sourceName;
            output.audioStart = setup.video->secondsAt(frames[0] - 1LL);
            output.audioEnd = setup.video->secondsAt(frames.frames.back());
            output.audioFromFirstFrame = frames[0] == 1;
        }
        videoOut = std::make_unique<VideoWriter>(job.outputFor(frames[0]), output,
                                                 setup.camera.width, setup.camera.height,
                                                 std::min(job.threads, machineCores()), pool);
        setup.videoOut = videoOut.get();
    } else {
        // A folder that takes no files fails now.
        const OutputFile probe(job.outputFor(frames[0]));
    }
    setup.lens = loadLens(job.library, job.hostModule, *setup.shader);
    Progress progress(
        frames.untilSourceEnds ? 0 : (long long)setup.camera.height * (long long)frames.count(),
        setup.camera.height, platform::standardErrorIsTerminal());
    for (rendered = 0; rendered < frames.count(); ++rendered) {
        const Source* source = nullptr;
        try {
            source = sources.at(rendered);
        } catch (const VideoEnded&) {
            break;  // a piped video's end: the run's
        }
        if (rendered == 0 && source != nullptr && !source->note().empty()) {
            setup.sourceNote += (setup.sourceNote.empty() ? "" : ", ") + source->note();
        }
        renderJobFrame(job, setup, source, frames[rendered],
                       (long long)rendered * setup.camera.height, pool, progress);
        if (job.maps.any() && (rendered == 0 || setup.viewAnimated)) {
            writeFrameMaps(job, setup, *source, frames[rendered], pool);
        }
    }
    if (videoOut) {
        videoOut->commit();
    }
    progress.finish();
    return progress.elapsed();
}

void printSummary(const Job& job, const Setup& setup, const RunFrames& run, size_t frames,
                  double seconds) {
    const Camera& camera = setup.camera;
    const int rendered = int(frames);
    const double sampleCount = double(camera.width) * camera.height * job.samples * rendered;
    std::string skippedNote;
    if (run.skipped > 0) {
        skippedNote = ", " + std::to_string(run.skipped) + " already there";
    }
    if (run.broken > 0) {
        skippedNote += ", " + std::to_string(run.broken) + " found broken and rendered again";
    }
    if (!setup.sourceNote.empty()) {
        skippedNote += ", " + setup.sourceNote;
    }
    if (job.video) {
        skippedNote += " as " + job.video->codec + " video";
        if (!setup.videoLevel.empty()) {
            skippedNote += " (" + setup.videoLevel + ": not every player decodes it)";
        }
    }
    // (With the video on standard output, the summary goes beside the errors.)
    std::FILE* const summary = job.out == "-" ? stderr : stdout;
    std::fprintf(summary,
                 "corvala-render: %s %dx%d, %d sample%s per pixel, %d frame%s%s, %.2f s, %.2f M "
                 "samples/s\n",
                 job.lens.c_str(), camera.width, camera.height, job.samples,
                 job.samples == 1 ? "" : "s", rendered, rendered == 1 ? "" : "s",
                 skippedNote.c_str(), seconds, seconds > 0 ? sampleCount / seconds / 1e6 : 0.0);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw RenderError(std::string("cannot write the summary to standard output (") +
                          std::strerror(errno) + ")");
    }
}

// What a video's spherical metadata says the source is, where the command line does not say;
// returns what the summary says of it ("" for nothing).
std::string takeSphere(Job& job, const VideoFacts& facts) {
    if (job.projectionGiven || facts.sphere == VideoSphere::None) {
        return "";
    }
    if (facts.sphere == VideoSphere::Cube) {
        job.source.projection = SourceProjection::Cube;
        return "--env-projection cube from the video's spherical metadata";
    }
    job.source.projection = SourceProjection::Equirect;
    const bool whole = facts.longitudes[0] == -180.0 && facts.longitudes[1] == 180.0 &&
                       facts.latitudes[0] == -90.0 && facts.latitudes[1] == 90.0;
    if (whole || job.source.rangeGiven) {
        return "";  // as it would be read anyway
    }
    for (int i = 0; i < 2; ++i) {
        job.source.longitudes[i] = facts.longitudes[i];
        job.source.latitudes[i] = facts.latitudes[i];
    }
    return "--env-longitudes " + shortNumber(facts.longitudes[0]) + "," +
           shortNumber(facts.longitudes[1]) + " --env-latitudes " +
           shortNumber(facts.latitudes[0]) + "," + shortNumber(facts.latitudes[1]) +
           " from the video's spherical metadata";
}

// A video source, opened: the job's frames are then the video's (all of them, unless
// --frames names some; a piped video's go on until it ends). note: what the summary says of
// how the source was read.
std::unique_ptr<VideoReader> openVideoSource(Job& job, std::string& note) {
    const bool piped = job.sourceName && *job.sourceName == "-";
    if (!job.sourceName || job.sourcePerFrame() || !(piped || isVideoFile(*job.sourceName))) {
        if (!job.videoStreams.empty()) {
            throw RenderError("--env-streams: only for a video --env");
        }
        if (!job.soundOut.empty()) {
            throw RenderError("--out-audio: the sound is a video --env's, and there is none");
        }
        return nullptr;
    }
    std::unique_ptr<VideoReader> video;
    try {
        video = openVideo(VideoOpening{*job.sourceName, job.pixelBudget,
                                       std::min(job.threads, machineCores()), job.videoStreams});
    } catch (const OverPixelBudget& error) {
        throw RenderError(std::string("--env ") + error.what() + " (raise it with --max-pixels)");
    } catch (const RenderError& error) {
        throw RenderError(std::string("--env ") + error.what());
    }
    if (piped && !job.soundOut.empty()) {
        throw RenderError("--out-audio: a piped video's sound went by with its stream");
    }
    job.videoSource = true;
    note = takeSphere(job, video->facts());
    const long long frames = video->facts().frames;
    if (frames < 0) {
        if (!job.framesGiven) {
            if (job.skipExisting) {
                throw RenderError(
                    "--skip-existing: a piped video's frames are known only as they come "
                    "(give --frames)");
            }
            job.sequence = {1, lastFrameNumber};
            job.chunk = job.sequence;
            job.numbered = true;
            job.untilSourceEnds = true;
        }
    } else if (!job.framesGiven) {
        job.sequence = {1, int(std::min<long long>(frames, lastFrameNumber))};
        job.chunk = job.sequence;
        job.numbered = job.sequence.count() > 1;
    } else if (job.sequence.last > frames) {
        throw RenderError("--frames: " + std::to_string(job.sequence.first) + "-" +
                          std::to_string(job.sequence.last) + " goes past the video's " +
                          std::to_string(frames) + " frames");
    }
    return video;
}

// Joins a video output's chunk files.
void joinChunks(const Job& job) {
    const auto started = std::chrono::steady_clock::now();
    const int chunks =
        joinVideoChunks(job.out, job.video->container, job.sequence.first, job.sequence.last);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("corvala-render: joined %d chunk%s, frames %d-%d, into %s, %.2f s\n", chunks,
                chunks == 1 ? "" : "s", job.sequence.first, job.sequence.last,
                quote(job.out).c_str(), seconds);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw RenderError(std::string("cannot write the summary to standard output (") +
                          std::strerror(errno) + ")");
    }
}

}  // namespace

void runJob(const Job& given) {
    if (given.join) {
        joinChunks(given);
        return;
    }
    Job job = given;
    std::string sourceNote;
    Setup setup = prepare(job, openVideoSource(job, sourceNote));
    setup.sourceNote = sourceNote;
    if (job.video) {
        setup.videoLevel = checkVideoOutput(*job.video, setup.camera.width, setup.camera.height);
    }
    const RunFrames run = framesToRender(job, setup.camera.width, setup.camera.height);
    // A single frame is worth asking once too when its footprints ask the lens for the ray of
    // every pixel's centre, as the sample of one sample per pixel is: it is then asked once
    // per pixel, not twice.
    const bool sequence = run.count() > 1;
    const bool footprintsAtSamples =
        job.sourceName && job.filter == SourceFilter::Footprint && job.samples == 1;
    setup.still = setup.still && (sequence || footprintsAtSamples);
    setup.keepPlans = sequence;
    size_t rendered = 0;
    const double seconds = run.count() == 0 ? 0.0 : renderFrames(job, setup, run, rendered);
    if (!job.soundOut.empty()) {
        // From the first frame's time to when the last one ends.
        const int files =
            writeVideoSound(*job.sourceName, setup.video->secondsAt(job.chunk.first - 1LL),
                            setup.video->secondsAt(job.chunk.last), job.soundOut, job.soundSplit);
        setup.sourceNote += std::string(setup.sourceNote.empty() ? "" : ", ") + "sound in " +
                            std::to_string(files) + " WAV file" + (files == 1 ? "" : "s");
    }
    printSummary(job, setup, run, rendered, seconds);
}

}  // namespace render
