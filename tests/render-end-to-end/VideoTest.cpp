// Videos as sources: tiny clips made here by ffmpeg, each frame read as ffmpeg decodes it with
// the same colour settings, sought exactly, and broken files refused with one line.
#include <set>

#include "tests/render-end-to-end/RenderFixture.h"

namespace corvala_test {
namespace {

class VideoTest : public RenderTest {
  protected:
    void SetUp() override {
        RenderTest::SetUp();
        // (ffmpeg makes the clips; scripts/install-deps.sh test installs it.)
        ASSERT_EQ(run("ffmpeg -version > /dev/null 2>&1").status, 0);
    }

    // Runs ffmpeg with arguments in the test's folder; true if it succeeded.
    bool ffmpeg(const std::string& arguments) {
        return run("cd '" + folder.string() + "' && ffmpeg -nostdin -y -loglevel error " +
                   arguments + " > /dev/null 2>&1")
                   .status == 0;
    }

    // A clip of ffmpeg's moving test pattern: 24 frames at 24 per second, 256x128, with a key
    // frame every 6, and whatever else options say.
    bool makeClip(const std::string& name, const std::string& options) {
        return ffmpeg("-f lavfi -i testsrc2=s=256x128:r=24 -frames:v 24 " + options + " " + name);
    }

    // What ffprobe says of a file's first video (or other) stream: "key=value|..." of entries.
    std::string probe(const std::string& name, const std::string& entries,
                      const std::string& stream = "v:0") {
        run("cd '" + folder.string() + "' && ffprobe -v error -select_streams " + stream +
            " -show_entries " + "stream=" + entries + " -of compact=p=0:nk=0 " + name +
            " > probe.txt 2>&1");
        std::string text = readText("probe.txt");
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // The same panorama view of every source: the image as it is.
    static std::string view() {
        return " --lens environmentLense --size 256x128 --filter bilinear";
    }
};

// Each frame is the one ffmpeg decodes, converted with the stream's colour as its tags say (or,
// untagged, as the conventions do), its chroma where H.264 puts it: the same frames extracted
// by ffmpeg as PNGs render alike, turned as players turn a stream with a display matrix. A
// wrong matrix or range costs 15 dB or more, a wrong turn far more.
TEST_F(VideoTest, EachFrameIsTheFrameAsDecodedWithItsTaggedColour) {
    const struct {
        const char* name;
        const char* encode;     // ffmpeg's options for the clip
        const char* decode;     // its scale filter's explicit colour for the reference frames
        const char* turn = "";  // a display matrix's rotation; the reference's turn after it
        const char* turned = "";
    } cases[] = {
        // (A rotation of 90 is shown turned counterclockwise, as ffmpeg and players show it.)
        {"turned-90.mp4", "-pix_fmt yuv420p -colorspace bt709", "in_color_matrix=bt709:in_range=tv",
         "90", ",transpose=cclock"},
        {"turned-180.mp4", "-pix_fmt yuv420p -colorspace bt709",
         "in_color_matrix=bt709:in_range=tv", "180", ",hflip,vflip"},
        {"limited-709.mp4",
         "-pix_fmt yuv420p -colorspace bt709 -color_range tv -x264-params keyint=6:min-keyint=6",
         "in_color_matrix=bt709:in_range=tv"},
        {"full-601.mp4", "-pix_fmt yuvj420p -colorspace smpte170m -color_range pc",
         "in_color_matrix=bt601:in_range=pc"},
        // Full range in a format that has no full-range twin: only the tag says so.
        {"full-709-10-bit.mkv", "-pix_fmt yuv420p10le -colorspace bt709 -color_range pc",
         "in_color_matrix=bt709:in_range=pc"},
        // Untagged and no larger than standard definition: BT.601, limited range.
        {"untagged.mkv", "-pix_fmt yuv420p", "in_color_matrix=bt601:in_range=tv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.turn != '\0') {
            ASSERT_TRUE(makeClip("upright.mp4", c.encode));
            ASSERT_TRUE(ffmpeg(std::string("-i upright.mp4 -c copy -metadata:s:v:0 rotate=") +
                               c.turn + " " + c.name));
        } else {
            ASSERT_TRUE(makeClip(c.name, c.encode));
        }
        ASSERT_TRUE(ffmpeg(
            std::string("-noautorotate -i ") + c.name + " -frames:v 3 -vf scale=" + c.decode +
            ":out_range=pc:in_h_chr_pos=0:in_v_chr_pos=128:flags=bicubic+accurate_rnd"
            "+full_chroma_int,format=rgb24" +
            c.turned + " -start_number 1 ref.%d.png"));
        const Outcome video =
            render("--env " + path(c.name) + " --frames 1-3" + view() + " --out " + path("v.png"));
        ASSERT_EQ(video.status, 0) << video.errors;
        ASSERT_EQ(render("--env " + path("ref.%d.png") + " --frames 1-3" + view() + " --out " +
                         path("r.png"))
                      .status,
                  0);
        for (const char* frame : {"0001", "0003"}) {
            int width = 0, height = 0;
            const std::vector<float> reference =
                readFloats(std::string("r.") + frame + ".png", width, height);
            const std::vector<float> decoded =
                readFloats(std::string("v.") + frame + ".png", width, height);
            // (Codes read back as they are: the difference in 8-bit terms.)
            double squares = 0.0;
            for (size_t i = 0; i < reference.size(); ++i) {
                squares += (reference[i] - decoded[i]) * (reference[i] - decoded[i]);
            }
            const double psnr =
                10.0 * std::log10(double(reference.size()) / std::max(squares, 1e-9));
            EXPECT_GT(psnr, 35.0) << frame;
        }
    }
}

// A 10-bit stream keeps its precision into a 16-bit output: a ramp over 877 codes keeps far
// more than an 8-bit route's 256 levels.
TEST_F(VideoTest, TenBitsStayTenBitsInASixteenBitOutput) {
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i color=black:s=1024x64:r=24 -frames:v 2 -vf "
               "format=yuv420p10le,geq=lum='64+X*876/1023':cb=512:cr=512 -c:v libx265 "
               "-x265-params lossless=1:log-level=none ramp.mp4"));
    const Outcome outcome =
        render("--env " + path("ramp.mp4") + " --frames 1 --lens environmentLense --size 1024x64" +
               " --filter bilinear --depth 16 --out " + path("ramp.png"));
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    int width = 0, height = 0;
    const std::vector<float> values = readFloats("ramp.png", width, height);
    std::set<float> levels;
    for (size_t i = 0; i < values.size(); i += 4) {
        levels.insert(values[i]);
    }
    EXPECT_GT(levels.size(), 600u);
}

// Frame N of a run is the video's Nth however the run starts: a range or a chunk that begins
// between key frames, or a lone frame far in, gives the very frames of the whole run, and the
// whole run is the whole video. In MP4, sought by its index, and in an MPEG transport stream,
// sought by bytes.
TEST_F(VideoTest, ARunStartingAnywhereGivesTheWholeRunsFrames) {
    for (const char* clip : {"clip.mp4", "clip.ts"}) {
        SCOPED_TRACE(clip);
        ASSERT_TRUE(makeClip(clip, "-pix_fmt yuv420p -x264-params keyint=6:min-keyint=6"));
        const auto renders = [&](const std::string& frames, const std::string& out) {
            return render("--env " + path(clip) + frames + view() + " --out " + path(out)).status ==
                   0;
        };
        ASSERT_TRUE(renders("", "all.png"));
        EXPECT_TRUE(fs::exists(path("all.0024.png")));
        EXPECT_FALSE(fs::exists(path("all.0025.png")));
        ASSERT_TRUE(renders(" --frames 10-11", "range.png"));
        ASSERT_TRUE(renders(" --frames 1-24 --chunk 17-18", "chunk.png"));
        ASSERT_TRUE(renders(" --frames 23-23", "far.png"));
        for (const auto& [name, whole] :
             {std::pair<std::string, std::string>{"range.0010.png", "all.0010.png"},
              {"range.0011.png", "all.0011.png"},
              {"chunk.0017.png", "all.0017.png"},
              {"chunk.0018.png", "all.0018.png"},
              {"far.0023.png", "all.0023.png"}}) {
            EXPECT_TRUE(readText(name) == readText(whole)) << name << " differs from " << whole;
        }
        EXPECT_FALSE(readText("all.0010.png") == readText("all.0011.png"));
    }
}

// Broken and unsuitable files: one line naming what is wrong, exit 2, and only whole frames
// left behind (a clip cut short renders the frames it holds).
TEST_F(VideoTest, BrokenVideosAreRefusedWithOneLine) {
    ASSERT_TRUE(makeClip("clip.mkv", "-pix_fmt yuv420p"));
    const std::string clip = readText("clip.mkv");
    writeText("cut.mkv", clip.substr(0, clip.size() * 2 / 3));
    writeText("junk.mp4", std::string("\0\0\0\x18"
                                      "ftypisom",
                                      12) +
                              std::string(4000, 'x'));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440 -t 0.5 sound.mp4"));
    const struct {
        const char* arguments;
        const char* error;
        int framesLeft;
    } cases[] = {
        // (framesLeft -1: the frames the line says the file holds.)
        {"--env cut.mkv", "is missing (the video is cut short after frame ", -1},
        {"--env junk.mp4", "\"junk.mp4\": not a video this build reads", 0},
        {"--env sound.mp4", "\"sound.mp4\": the file has no video stream", 0},
        {"--env clip.mkv --frames 20-30", "--frames: 20-30 goes past the video's 24 frames", 0},
        {"--env clip.mkv --max-pixels 20000",
         "256x128 is more than the pixel budget of 20000 pixels (raise it with --max-pixels)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        fs::remove_all(folder / "out");
        fs::create_directories(folder / "out");
        const Outcome outcome = render(c.arguments + view() + " --out out/frame.png",
                                       "cd '" + folder.string() + "' && ");
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
        EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1)
            << outcome.errors;
        const std::string after = "after frame ";
        const size_t at = outcome.errors.find(after);
        const long held = c.framesLeft >= 0 || at == std::string::npos
                              ? c.framesLeft
                              : std::atol(outcome.errors.c_str() + at + after.size());
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "out"), fs::directory_iterator()),
                  held);
        if (c.framesLeft < 0) {
            EXPECT_GT(held, 0);
            EXPECT_LT(held, 24);
        }
    }
}

// Each codec as players and media servers expect it: its profile's pixel format, BT.709 tags,
// every frame at the source video's rate (or --fps for images).
TEST_F(VideoTest, AVideoOutputIsWrittenAsItsCodecIsPlayed) {
    ASSERT_TRUE(makeClip("clip.mp4", "-pix_fmt yuv420p"));
    const struct {
        const char* out;
        const char* options;
        const char* expected;
    } cases[] = {
        {"dome.mp4", " --crf 20 --preset veryfast",
         "codec_name=h264|pix_fmt=yuv420p|color_range=tv|color_space=bt709|r_frame_rate=24/1|"
         "nb_frames=24"},
        {"dome10.mp4", " --codec hevc --depth 10",
         "codec_name=hevc|pix_fmt=yuv420p10le|color_range=tv|color_space=bt709|r_frame_rate=24/1|"
         "nb_frames=24"},
        {"dome.mov", "",
         "codec_name=prores|pix_fmt=yuv422p10le|color_range=tv|color_space=unknown|"
         "r_frame_rate=24/1|nb_frames=24"},
        {"hap.mov", " --codec hapq",
         "codec_name=hap|pix_fmt=rgb0|color_range=unknown|color_space=gbr|r_frame_rate=24/1|"
         "nb_frames=24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const Outcome outcome = render("--env " + path("clip.mp4") + " --pitch 90 --fov 180" +
                                       " --size 128x128" + c.options + " --out " + path(c.out));
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        EXPECT_EQ(probe(c.out, "codec_name,pix_fmt,color_range,color_space,r_frame_rate,nb_frames"),
                  c.expected);
    }
    // Images in: the rate asked for.
    ASSERT_EQ(render("--frames 3 --size 64x64 --fps 30000/1001 --out " + path("scene.mp4")).status,
              0);
    EXPECT_EQ(probe("scene.mp4", "r_frame_rate,nb_frames"), "r_frame_rate=30000/1001|nb_frames=3");
}

// FFV1 in RGB is lossless: its frames decode to the PNG frames of the same run byte for byte
// (over black, as a video holds no alpha).
TEST_F(VideoTest, FfvOneFramesAreThePngFrames) {
    ASSERT_TRUE(makeClip("clip.mp4", "-pix_fmt yuv420p"));
    const std::string view =
        " --frames 1-4 --pitch 90 --fov 180 --size 96x96 --background '#000000' --out ";
    ASSERT_EQ(render("--env " + path("clip.mp4") + view + path("dome.mkv")).status, 0);
    ASSERT_EQ(render("--env " + path("clip.mp4") + view + path("dome.png")).status, 0);
    ASSERT_TRUE(ffmpeg("-i dome.mkv -f rawvideo -pix_fmt rgb24 video.rgb"));
    ASSERT_TRUE(ffmpeg("-i dome.%04d.png -f rawvideo -pix_fmt rgb24 frames.rgb"));
    EXPECT_EQ(readText("video.rgb").size(), size_t(96 * 96 * 3 * 4));
    EXPECT_TRUE(readText("video.rgb") == readText("frames.rgb"));
}

// What a video output cannot carry is refused before anything is rendered, and a run that
// fails leaves no video behind: one line, exit 2, nothing in the folder.
TEST_F(VideoTest, AVideoThatCannotBeWrittenWholeIsNotWrittenAtAll) {
    ASSERT_TRUE(makeClip("clip.mkv", "-pix_fmt yuv420p"));
    const std::string clip = readText("clip.mkv");
    writeText("cut.mkv", clip.substr(0, clip.size() * 2 / 3));
    const struct {
        const char* arguments;
        const char* error;
    } cases[] = {
        {"--env clip.mkv --out out/a.mp4 --codec ffv1",
         "--codec: a .mp4 file does not take ffv1 (it goes in .mkv or .nut)"},
        {"--env clip.mkv --out out/a.mp4 --depth 10", "--depth: h264 is written in 8 bits"},
        {"--env clip.mkv --out out/a.mkv --crf 18", "--crf: only h264 and hevc take it, not ffv1"},
        {"--env clip.mkv --out out/a.mp4 --preset fastest", "--preset: \"fastest\" is not"},
        {"--env clip.mkv --out out/a.png --codec h264", "--codec: --out is not a video"},
        {"--frames 2 --size 8192x8192 --out out/a.mp4",
         "--size: 8192x8192 is past H.264's largest level, 6.2"},
        {"--frames 2 --size 250x250 --codec hap --out out/a.mov",
         "--size: HAP frames are a multiple of 4 pixels on each side"},
        {"--env cut.mkv --size 64x64 --out out/a.mp4", "(the video is cut short after frame "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        fs::remove_all(folder / "out");
        fs::create_directories(folder / "out");
        const Outcome outcome = render(c.arguments, "cd '" + folder.string() + "' && ");
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
        EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1)
            << outcome.errors;
        EXPECT_TRUE(fs::is_empty(folder / "out"));
    }
    // A signal while encoding (a slow encoder, so that it comes in the middle).
    fs::remove_all(folder / "out");
    fs::create_directories(folder / "out");
    const Outcome stopped = run(
        "cd '" + folder.string() + "' && exec timeout --preserve-status -s TERM 1 '" + binFolder() +
        "/corvala-render' --env clip.mkv --size 1024x1024 --codec hevc --preset veryslow " +
        "--out out/a.mp4 > /dev/null 2> stopped.txt");
    EXPECT_EQ(stopped.status, 2);
    EXPECT_EQ(readText("stopped.txt"), "corvala-render: error: stopped by SIGTERM\n");
    EXPECT_TRUE(fs::is_empty(folder / "out"));
}

// The source's sound goes into a video output packet for packet (an encoder's priming
// included), as far as the frames rendered go; --audio none leaves it out; a container that
// cannot hold the sound's codec is refused by name.
TEST_F(VideoTest, TheSourcesSoundIsCopiedPacketForPacket) {
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc2=s=256x128:r=24 -f lavfi -i sine=frequency=440 -t 2 "
               "-pix_fmt yuv420p -c:a aac sound.mp4"));
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc2=s=256x128:r=24 -f lavfi -i sine=frequency=440 -t 1 "
               "-pix_fmt yuv420p -c:a pcm_s16le pcm.mkv"));
    const std::string view = " --pitch 90 --fov 180 --size 64x64 --out ";
    ASSERT_EQ(render("--env " + path("sound.mp4") + view + path("dome.mp4")).status, 0);
    ASSERT_TRUE(ffmpeg("-i sound.mp4 -map 0:a -c copy -f md5 source.md5"));
    ASSERT_TRUE(ffmpeg("-i dome.mp4 -map 0:a -c copy -f md5 dome.md5"));
    EXPECT_EQ(readText("dome.md5"), readText("source.md5"));

    // Half the frames (a chunk, in a file of its own): half the sound, starting with them.
    ASSERT_EQ(render("--env " + path("sound.mp4") + " --frames 1-48 --chunk 25-48" + view +
                     path("half.mp4"))
                  .status,
              0);
    EXPECT_EQ(probe("half.0025-0048.mp4", "nb_frames"), "nb_frames=24");
    run("cd '" + folder.string() +
        "' && ffprobe -v error -select_streams a -show_entries stream=start_time,duration "
        "-of csv=p=0 half.0025-0048.mp4 > half.txt");
    double start = -1.0, duration = -1.0;
    ASSERT_EQ(std::sscanf(readText("half.txt").c_str(), "%lf,%lf", &start, &duration), 2);
    EXPECT_NEAR(start, 0.0, 0.025);
    EXPECT_NEAR(duration, 1.0, 0.05);

    ASSERT_EQ(
        render("--env " + path("sound.mp4") + " --audio none" + view + path("silent.mp4")).status,
        0);
    run("cd '" + folder.string() +
        "' && ffprobe -v error -show_entries stream=codec_type -of csv=p=0 silent.mp4 > types.txt");
    EXPECT_EQ(readText("types.txt"), "video\n");

    const Outcome pcm = render("--env " + path("pcm.mkv") + view + path("pcm.mp4"));
    EXPECT_EQ(pcm.status, 2);
    EXPECT_NE(pcm.errors.find("does not take the source's pcm_s16le sound (give --audio none"),
              std::string::npos)
        << pcm.errors;
    EXPECT_FALSE(fs::exists(path("pcm.mp4")));
}

// A panorama lens's video is marked as a 360 video, so that players and sites show it so; a
// dome master is not.
TEST_F(VideoTest, APanoramaVideoIsMarkedEquirectangular) {
    const struct {
        const char* arguments;
        const char* out;
        const char* projection;
    } cases[] = {
        {"--lens environmentLense --size 128x64", "pano.mp4", "equirectangular"},
        {"--lens environmentLense --size 128x64", "pano.mkv", "equirectangular"},
        {"--size 64x64", "dome.mp4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        ASSERT_EQ(render(std::string("--frames 2 ") + c.arguments + " --out " + path(c.out)).status,
                  0);
        run("cd '" + folder.string() + "' && ffprobe -v error -select_streams v:0 " +
            "-show_entries stream_side_data=projection -of csv=p=0 " + c.out + " > side.txt");
        std::string projection = readText("side.txt");
        projection.erase(std::remove(projection.begin(), projection.end(), '\n'), projection.end());
        EXPECT_EQ(projection, c.projection);
    }
}

// On a farm each chunk writes a file of its own, and --join puts them together without
// encoding again: losslessly, the very frames of the whole run, with the source's sound.
// A re-queued chunk whose file is whole is left alone; a missing or broken chunk is refused
// by name.
TEST_F(VideoTest, ChunksJoinedAreTheWholeRun) {
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc2=s=256x128:r=24 -f lavfi -i sine=frequency=440 -t 2 "
               "-pix_fmt yuv420p -c:a aac sound.mp4"));
    const std::string view =
        " --env sound.mp4 --frames 1-48 --pitch 90 --fov 180 --size 64x64 --out ";
    const std::string here = "cd '" + folder.string() + "' && ";
    for (const char* chunk : {"1-20", "21-35", "36-48"}) {
        ASSERT_EQ(render(std::string("--chunk ") + chunk + view + "show.mkv", here).status, 0);
    }
    EXPECT_TRUE(fs::exists(path("show.0021-0035.mkv")));
    ASSERT_EQ(run(here + "'" + binFolder() + "/corvala-render' --chunk 21-35 --skip-existing" +
                  view + "show.mkv > summary.txt 2>&1")
                  .status,
              0);
    EXPECT_NE(readText("summary.txt").find("0 frames, 15 already there"), std::string::npos)
        << readText("summary.txt");

    const Outcome joined = render("--join --frames 1-48 --out show.mkv", here);
    ASSERT_EQ(joined.status, 0) << joined.errors;
    ASSERT_EQ(render(view + "whole.mkv", here).status, 0);
    for (const char* name : {"show", "whole"}) {
        ASSERT_TRUE(ffmpeg(std::string("-i ") + name +
                           ".mkv -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " +
                           name + ".rgb"));
        ASSERT_TRUE(
            ffmpeg(std::string("-i ") + name + ".mkv -map 0:a -c copy -f md5 " + name + ".md5"));
    }
    ASSERT_TRUE(ffmpeg("-i sound.mp4 -map 0:a -c copy -f md5 sound.md5"));
    EXPECT_EQ(readText("show.rgb").size(), size_t(64 * 64 * 3 * 48));
    EXPECT_TRUE(readText("show.rgb") == readText("whole.rgb"));
    EXPECT_EQ(readText("show.md5"), readText("sound.md5"));
    EXPECT_EQ(readText("whole.md5"), readText("sound.md5"));

    // A chunk cut short, then one missing.
    const std::string middle = readText("show.0021-0035.mkv");
    writeText("show.0021-0035.mkv", middle.substr(0, middle.size() / 2));
    fs::remove(path("show.mkv"));
    const Outcome broken = render("--join --frames 1-48 --out show.mkv", here);
    EXPECT_EQ(broken.status, 2);
    EXPECT_NE(broken.errors.find("\"show.0021-0035.mkv\" is broken"), std::string::npos)
        << broken.errors;
    fs::remove(path("show.0021-0035.mkv"));
    const Outcome missing = render("--join --frames 1-48 --out show.mkv", here);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("--join: no chunk file starts at frame 21"), std::string::npos)
        << missing.errors;
    EXPECT_FALSE(fs::exists(path("show.mkv")));
}

// --out - streams the video into a pipe: NUT of the RGB frames themselves (the PNG route's
// frames over black, byte for byte), or YUV4MPEG; standard output carries nothing else.
TEST_F(VideoTest, AStreamIntoAPipeIsTheFramesAndNothingElse) {
    ASSERT_TRUE(makeClip("clip.mp4", "-pix_fmt yuv420p"));
    const std::string here = "cd '" + folder.string() + "' && ";
    const std::string render = "'" + binFolder() + "/corvala-render' --env clip.mp4 --frames 1-5" +
                               " --pitch 90 --fov 180 --size 64x64 --background '#000000'";
    ASSERT_EQ(run(here + render + " --out - 2> summary.txt | ffmpeg -nostdin -loglevel error " +
                  "-f nut -i - -fps_mode passthrough -f rawvideo -pix_fmt rgb24 pipe.rgb")
                  .status,
              0);
    ASSERT_EQ(run(here + render + " --out dome.png > /dev/null").status, 0);
    ASSERT_TRUE(ffmpeg("-i dome.%04d.png -f rawvideo -pix_fmt rgb24 frames.rgb"));
    EXPECT_EQ(readText("pipe.rgb").size(), size_t(64 * 64 * 3 * 5));
    EXPECT_TRUE(readText("pipe.rgb") == readText("frames.rgb"));
    EXPECT_NE(readText("summary.txt").find("5 frames as rawvideo video"), std::string::npos);

    ASSERT_EQ(run(here + render + " --out - --out-format y4m 2> /dev/null > stream.y4m").status, 0);
    EXPECT_EQ(probe("stream.y4m", "codec_name,pix_fmt,width,height"),
              "codec_name=rawvideo|width=64|height=64|pix_fmt=yuv444p");
    EXPECT_EQ(readText("stream.y4m").rfind("YUV4MPEG2 W64 H64", 0), 0u);
}

// --env - reads a NUT or YUV4MPEG stream from a pipe, once and in order: without --frames to
// its end, with --frames only those; each frame as the same video's file gives it. A pipe
// that holds no video, or ends before the frames asked for, and an animation over a length
// not known until the end, are refused with one line.
TEST_F(VideoTest, APipedVideoIsReadToItsEnd) {
    // (4:4:4: a raw stream in a pipe says nothing of where its chroma lies.)
    ASSERT_TRUE(makeClip("clip.mkv", "-pix_fmt yuv444p"));
    const std::string here = "cd '" + folder.string() + "' && ";
    const std::string corvala = "'" + binFolder() + "/corvala-render'";
    const std::string view = " --pitch 90 --fov 180 --size 32x32";
    const auto piped = [&](const char* format, const std::string& options) {
        return run(here + "ffmpeg -nostdin -loglevel error -i clip.mkv " + format +
                   " - 2> /dev/null | " + corvala + " --env -" + view + " " + options +
                   " > summary.txt 2> errors.txt");
    };
    ASSERT_EQ(piped("-c:v rawvideo -f nut", "--out piped.png").status, 0) << readText("errors.txt");
    EXPECT_NE(readText("summary.txt").find(" 24 frames,"), std::string::npos);
    ASSERT_EQ(render("--env clip.mkv" + view + " --out file.png", here).status, 0);
    for (const char* frame : {"0001", "0024"}) {
        EXPECT_TRUE(readText(std::string("piped.") + frame + ".png") ==
                    readText(std::string("file.") + frame + ".png"))
            << frame;
    }
    EXPECT_FALSE(fs::exists(path("piped.0025.png")));
    ASSERT_EQ(piped("-f yuv4mpegpipe", "--frames 20-22 --out some.png").status, 0);
    EXPECT_FALSE(fs::exists(path("some.0019.png")));
    EXPECT_TRUE(readText("some.0022.png") == readText("file.0022.png"));

    const struct {
        const char* feed;  // the pipe's writer
        const char* options;
        const char* error;
    } refusals[] = {
        {"printf 'not a stream'", "--out no.png",
         "--env standard input: not a NUT or YUV4MPEG stream"},
        {"ffmpeg -nostdin -loglevel error -i clip.mkv -c:v rawvideo -f nut -",
         "--frames 20-30 --out no.png", "--env standard input: the video ended before frame 25"},
        {"ffmpeg -nostdin -loglevel error -i clip.mkv -c:v rawvideo -f nut -",
         "--yaw 0:90 --out no.png",
         "--yaw animates over the run's frames, and a piped video's are known only at its end"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.options);
        const Outcome refused = render(std::string("--env -") + view + " " + c.options,
                                       here + c.feed + " 2> /dev/null | ");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(std::count(refused.errors.begin(), refused.errors.end(), '\n'), 1)
            << refused.errors;
        EXPECT_NE(refused.errors.find(c.error), std::string::npos) << refused.errors;
    }
    EXPECT_FALSE(fs::exists(path("no.0025.png")));
}

// A camera that keeps each lens in a stream of its own: --env-streams puts the streams side
// by side into one picture, each frame beside the other's at its time, exactly as the same
// pictures side by side in one stream read (lossless, so byte for byte).
TEST_F(VideoTest, StreamsSideBySideReadAsOnePicture) {
    ASSERT_TRUE(
        ffmpeg("-f lavfi -t 0.25 -i testsrc2=s=256x128:r=24 -filter_complex "
               "'[0:v]format=gbrp,split=3[a][b][whole];[a]crop=128:128:0:0[front];"
               "[b]crop=128:128:128:0[back]' -map '[front]' -map '[back]' -c:v ffv1 "
               "two.mkv -map '[whole]' -c:v ffv1 whole.mkv"));
    const std::string view = " --env-projection dual-fisheye --size 48x48 --out ";
    ASSERT_EQ(
        render("--env " + path("two.mkv") + " --env-streams 0,1" + view + path("j.png")).status, 0);
    ASSERT_EQ(render("--env " + path("whole.mkv") + view + path("w.png")).status, 0);
    for (const char* frame : {"0001", "0006"}) {
        EXPECT_TRUE(readText(std::string("j.") + frame + ".png") ==
                    readText(std::string("w.") + frame + ".png"))
            << frame;
    }
    // The other order is the other picture; a stream the file lacks is named.
    ASSERT_EQ(
        render("--env " + path("two.mkv") + " --env-streams 1,0" + view + path("s.png")).status, 0);
    EXPECT_FALSE(readText("s.0001.png") == readText("w.0001.png"));
    const Outcome missing =
        render("--env " + path("two.mkv") + " --env-streams 0,2" + view + path("m.png"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("--env-streams: the file has no video stream 2 (it has 2)"),
              std::string::npos)
        << missing.errors;
}

// A video's spherical metadata says which part of the sphere its panorama covers: read as the
// same options given by hand would read it, the summary saying so; given options win.
TEST_F(VideoTest, APanoramasMetadataSaysWhatItCovers) {
    ASSERT_EQ(render("--lens environmentLense --size 128x64 --frames 2 --out " + path("whole.mp4"))
                  .status,
              0);
    // Cropped by a quarter of the sphere's width on each side and of its height above and
    // below: the equirectangular box's four bounds, 0.32 fixed point.
    std::string cropped = readText("whole.mp4");
    const size_t box = cropped.find("equi");
    ASSERT_NE(box, std::string::npos);
    for (int bound = 0; bound < 4; ++bound) {
        cropped.replace(box + 8 + 4 * bound, 4, std::string("\x40\0\0\0", 4));
    }
    writeText("cropped.mp4", cropped);
    const std::string here = "cd '" + folder.string() + "' && ";
    const std::string dome = " --pitch 90 --fov 180 --size 48x48 --frames 1 --out ";
    ASSERT_EQ(run(here + "'" + binFolder() + "/corvala-render' --env cropped.mp4" + dome +
                  "by-metadata.png > summary.txt")
                  .status,
              0);
    EXPECT_NE(readText("summary.txt")
                  .find("--env-longitudes -90,90 --env-latitudes -45,45 from the video's "
                        "spherical metadata"),
              std::string::npos)
        << readText("summary.txt");
    ASSERT_EQ(render("--env whole.mp4 --env-longitudes -90,90 --env-latitudes -45,45" + dome +
                         "by-hand.png",
                     here)
                  .status,
              0);
    EXPECT_TRUE(readText("by-metadata.png") == readText("by-hand.png"));
    ASSERT_EQ(
        render("--env cropped.mp4 --env-projection equirect" + dome + "given.png", here).status, 0);
    ASSERT_EQ(render("--env whole.mp4" + dome + "whole.png", here).status, 0);
    EXPECT_TRUE(readText("given.png") == readText("whole.png"));
    EXPECT_FALSE(readText("given.png") == readText("by-hand.png"));
}

// --out-audio writes the source's sound over the frames rendered, starting on the first, as
// 48 kHz 24-bit WAV: a 48 kHz source's samples are ffmpeg's decode of the same samples, one
// file a channel when split; another rate is resampled to 48 kHz, as long as the frames.
TEST_F(VideoTest, TheSoundIsWrittenAsWavFromTheFirstFrame) {
    ASSERT_TRUE(ffmpeg(
        "-f lavfi -i testsrc2=s=256x128:r=24 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=660:sample_rate=48000 -filter_complex "
        "'[1:a][2:a]join=inputs=2:channel_layout=stereo[a]' -map 0:v -map '[a]' -t 2 "
        "-pix_fmt yuv420p -c:a flac sound.mkv"));
    const std::string here = "cd '" + folder.string() + "' && ";
    const std::string frames = "--env sound.mkv --frames 13-24 --size 16x16 --out dome.png";
    ASSERT_EQ(render(frames + " --out-audio show.wav", here).status, 0);
    ASSERT_EQ(render(frames + " --out-audio-split --out-audio part.wav", here).status, 0);
    // Frames 13 to 24 of 24 a second: samples 24000 to 48000.
    const char* trim = "atrim=start_sample=24000:end_sample=48000";
    const struct {
        const char* ours;
        std::string theirs;  // ffmpeg's filter on the source's sound
    } cases[] = {
        {"show.wav", trim},
        {"part_1.wav", std::string(trim) + ",channelsplit=channel_layout=stereo:channels=FL"},
        {"part_2.wav", std::string(trim) + ",channelsplit=channel_layout=stereo:channels=FR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ours);
        EXPECT_EQ(probe(c.ours, "codec_name,sample_rate,bits_per_sample", "a:0").substr(0, 24),
                  "codec_name=pcm_s24le|sam");
        ASSERT_TRUE(ffmpeg(std::string("-i ") + c.ours + " -c:a pcm_s24le -f md5 ours.md5"));
        ASSERT_TRUE(ffmpeg("-i sound.mkv -filter_complex '[0:a]" + c.theirs +
                           "[out]' -map '[out]' -c:a pcm_s24le -f md5 theirs.md5"));
        EXPECT_EQ(readText("ours.md5"), readText("theirs.md5"));
    }
    EXPECT_FALSE(fs::exists(path("part.wav")));

    // A 44.1 kHz sound, resampled; as long as the frames (2 s of 24 a second).
    ASSERT_TRUE(ffmpeg("-i sound.mkv -map 0:v -c:v copy -map 0:a -ar 44100 -c:a aac aac.mp4"));
    ASSERT_EQ(render("--env aac.mp4 --size 16x16 --out all.png --out-audio all.wav", here).status,
              0);
    // (The frames' times were kept to the millisecond: as long as they last, to a sample.)
    const std::string all =
        probe("all.wav", "sample_rate,channels,bits_per_sample,duration_ts", "a:0");
    EXPECT_EQ(all.rfind("sample_rate=48000|channels=2|bits_per_sample=24|duration_ts=", 0), 0u)
        << all;
    EXPECT_NEAR(std::stod(all.substr(all.rfind('=') + 1)), 96000.0, 48.0) << all;

    const Outcome still =
        render("--env all.0001.png --size 16x16 --out s.png --out-audio s.wav", here);
    EXPECT_EQ(still.status, 2);
    EXPECT_NE(still.errors.find("--out-audio: the sound is a video --env's, and there is none"),
              std::string::npos)
        << still.errors;
    ASSERT_TRUE(makeClip("silent.mp4", "-pix_fmt yuv420p"));
    const Outcome silent =
        render("--env silent.mp4 --size 16x16 --out s.png --out-audio s.wav", here);
    EXPECT_EQ(silent.status, 2);
    EXPECT_NE(silent.errors.find("--out-audio: \"silent.mp4\" has no sound"), std::string::npos)
        << silent.errors;
    EXPECT_FALSE(fs::exists(path("s.wav")));
}

}  // namespace
}  // namespace corvala_test
