// The renderer's core without launching the program: the command line into a job, the band
// pipeline's order and failures, the pool's failures, and frames written and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/app/CommandLine.h"
#include "render/base/ThreadPool.h"
#include "render/frame/BandPipeline.h"
#include "render/image/ImageFiles.h"

namespace {

using namespace render;
namespace fs = std::filesystem;

// The job a command line makes; throws RenderError as the command line refuses it.
Job jobOf(std::vector<std::string> arguments) {
    // The parser reads options from argv[1] on, so a program name is put first and callers list
    // only options.
    arguments.insert(arguments.begin(), "corvala-render");
    std::vector<char*> argv;
    // argv points into the strings of arguments, which are not resized again before the call
    // returns, so the pointers stay valid.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // argc counts the program name inserted above, as main would receive it.
    return *jobFromCommandLine(int(argv.size()), argv.data());
}

// The message a command line is refused with, or nothing.
std::string refusal(const std::vector<std::string>& arguments) {
    // Only RenderError is caught; any other exception escapes and fails the calling test.
    try {
        jobOf(arguments);
    } catch (const RenderError& error) {
        return error.what();
    }
    // An accepted command line gives "", and "".find of any non-empty expected message is npos, so
    // the check below fails.
    return "";
}

TEST(CommandLine, RefusesMalformedValuesWithTheOptionAndTheValue) {
    // Messages are matched as substrings, so some cases check only the option named, such as
    // "--samples" or "--size".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--fov", "400"}, "--fov: 400 is out of range"},
        {{"--fov", "0x10"}, "\"0x10\" is not a finite decimal number"},
        {{"--fov", "nan"}, "\"nan\" is not a finite decimal number"},
        {{"--fov", "1e309"}, "\"1e309\" is not a finite decimal number"},
        {{"--samples", "0"}, "--samples"},
        {{"--size", "0x10"}, "--size"},
        {{"--size", "65536x2"}, "--size"},
        {{"--clip", "maybe"}, "\"maybe\" is not on or off"},
        {{"--frames", "-5"}, "--frames: \"-5\" has a negative frame number"},
        {{"--frames", "5-3"}, "--frames: \"5-3\" ends before it starts"},
        {{"--frames", "5", "--chunk", "6-7"}, "--chunk: 6-7 is not within the frames 1-5"},
        {{"--fov", "120:200"}, "--frames"},  // an animation needs a sequence
        {{"--env-projection", "cube"}, "there is none"},
        {{"--env", "x.png", "--env-projection", "sphere"}, "is not equirect, fisheye"},
        {{"--env", "x.png", "--env-fov", "200"}, "--env-fov: only for --env-projection fisheye"},
        {{"--env", "x.png", "--env-projection", "cube", "--env-face-names", "a,b,c,d,e,f"},
         "--env-face-names: only for six face files"},
        {{"--env", "x.png", "--env-projection", "cube", "--env-face-turns", "0124"}, "six digits"},
        {{"--background", "#12345"}, "is not a colour #RRGGBB"},
        {{"--depth", "16", "--out", "x.jpg"}, "--depth"},
        {{"--out", "x.bmp"}, "the name must end in"},
        {{"--threads", "2048"}, "--threads: 2048 is out of range"},
        {{"--env", ""}, "--env: the file name is empty"},
        {{"--env", "x.png", "--env-projection", "fisheye", "--env-lens", "fish"},
         "--env-lens: \"fish\" is not equidistant, equisolid, stereographic or orthographic"},
        {{"--env", "x.png", "--env-projection", "fisheye", "--env-back-circle", "1,2,3"},
         "--env-back-circle: only for --env-projection dual-fisheye"},
        // A misplaced option is refused as misplaced, whatever its value.
        {{"--env", "x.png", "--env-projection", "fisheye", "--env-longitudes", "bad"},
         "--env-longitudes: only for --env-projection equirect"},
        {{"--env", "x.png", "--env-longitudes", "10,5"}, "is not a range from west to east"},
        {{"--env", "x.png", "--env-latitudes", "10,5"}, "is not a range from bottom to top"},
        {{"--env", "x.png", "--env-projection", "cube", "--env-faces", "rludfx"},
         "is not the six faces"},
        {{"--env", "x.png", "--env-yaw", "400"}, "--env-yaw: 400 is out of range"},
        {{"--filter", "box"}, "--filter: \"box\" is not footprint or bilinear"},
        {{"--max-pixels", "0"}, "--max-pixels: 0 is out of range"},
        {{"--size", "100x100", "--max-pixels", "10"}, "(raise it with --max-pixels)"},
        {{"--param", "fieldOfView"}, "--param: \"fieldOfView\" is not NAME=VALUE"},
        {{"--param", "=3"}, "--param: \"=3\" is not NAME=VALUE"},
    };
    for (const auto& [arguments, message] : cases) {
        // Shows the first and last argument, for example "--fov 400", to tell the cases apart.
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const std::string refused = refusal(arguments);
        // Streams the actual refusal, so a wrong message is shown next to the failure.
        EXPECT_NE(refused.find(message), std::string::npos) << refused;
    }
}

// Options are read as a whole, not in the order given: the projection may come after the
// options that belong to it; --param is kept as text until the declarations type it.
TEST(CommandLine, ReadsOptionsAsAWhole) {
    // --env-fov and --env-back-circle come before --env-projection dual-fisheye; read in order,
    // they would be refused as "only for" another projection.
    const Job job = jobOf({"--env-fov", "200", "--env-back-circle", "10,20,30", "--env", "x.png",
                           "--env-projection", "dual-fisheye", "--param", "fadeWidth=0.1:0.2",
                           "--param", "clipCircle=off", "--frames", "2"});
    EXPECT_EQ(job.source.projection, SourceProjection::DualFisheye);
    EXPECT_EQ(job.source.field, 200.0);
    // The third number of "10,20,30" is the radius, and the back circle is circles[1].
    EXPECT_EQ(job.source.circles[1].radius, 30.0);
    // Both --param entries are kept in the order given.
    ASSERT_EQ(job.lensSettings.size(), 2u);
    // The option is recorded as "--param NAME" beside the unparsed text "0.1:0.2".
    EXPECT_EQ(job.lensSettings[0].option, "--param fadeWidth");
    EXPECT_EQ(job.lensSettings[0].text, "0.1:0.2");
    EXPECT_EQ(job.lensSettings[1].parameter, "clipCircle");
}

TEST(CommandLine, AnimationsRunOverTheWholeSequenceWhateverTheChunk) {
    const Job job = jobOf(
        {"--frames", "1001-1005", "--chunk", "1004-1005", "--yaw", "0:40", "--out", "dome.png"});
    // The sequence is the whole of --frames, while the chunk narrows only which frames are made.
    EXPECT_EQ(job.sequence.first, 1001);
    EXPECT_EQ(job.sequence.last, 1005);
    EXPECT_EQ(job.chunk.first, 1004);
    EXPECT_EQ(job.yaw.at(1001, job.sequence), 0.0f);
    // Interpolation runs over 1001-1005, not the chunk: (1004 - 1001) / (1005 - 1001) = 0.75, and
    // 0.75 × 40 = 30.
    EXPECT_EQ(job.yaw.at(1004, job.sequence), 30.0f);
    EXPECT_EQ(job.yaw.at(1005, job.sequence), 40.0f);
    EXPECT_EQ(job.outputFor(1004), "dome.1004.png");
}

// Frames are numbered before the extension, or where a printf-style number in the name says
// (as festivals name frames: Name_00001.png), even for one frame.
TEST(CommandLine, FramesAreNumberedWhereTheNameSays) {
    // Without a pattern, a sequence gets four digits before the extension (2 → "0002") and a
    // single frame keeps its name. A pattern numbers even one frame, and "100%.png" holds no
    // number pattern, so it is numbered before the extension.
    const struct {
        const char* out;
        const char* frames;
        int frame;
        const char* expected;
    } cases[] = {
        {"dome.png", "1-3", 2, "dome.0002.png"},       {"dome.png", "1", 1, "dome.png"},
        {"Show_%05d.png", "1-3", 2, "Show_00002.png"}, {"Show_%05d.png", "1", 1, "Show_00001.png"},
        {"f%d.exr", "98-120", 120, "f120.exr"},        {"100%.png", "1-2", 2, "100%.0002.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const Job job = jobOf({"--frames", c.frames, "--out", c.out});
        EXPECT_EQ(job.outputFor(c.frame), c.expected);
    }
}

TEST(BandPipeline, DeliversInOrderFromAnyNumberOfThreadsAndPassesOnFailures) {
    // One band pipeline is checked with 0, 1, 3 and 8 threads. The 37 bands are not a multiple of
    // any of them.
    for (const int threads : {0, 1, 3, 8}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        std::vector<int> delivered;
        BandWork work;
        work.bands = 37;
        work.bytesPerBand = sizeof(int);
        // Each band writes band² into its own bytesPerBand-byte buffer, so a delivery that gets
        // another band's bytes fails the check in deliver.
        work.render = [](int band, void* out, int) { *static_cast<int*>(out) = band * band; };
        work.deliver = [&](int band, const void* bytes) {
            EXPECT_EQ(*static_cast<const int*>(bytes), band * band);
            delivered.push_back(band);
        };
        runBands(work, pool);
        // Delivery follows band order 0 to 36, whichever thread finished a band first.
        ASSERT_EQ(delivered.size(), 37u);
        for (int b = 0; b < 37; ++b) {
            EXPECT_EQ(delivered[size_t(b)], b);
        }
        // What a band or the delivery throws reaches the caller, and the pool lives on.
        work.render = [](int band, void*, int) {
            if (band == 20) {
                throw RenderError("band 20 failed");
            }
        };
        // Delivery does nothing here, so the only failure is band 20's render.
        work.deliver = [](int, const void*) {};
        // The same pool runs the next two runBands calls, so a failed run must leave it able to
        // take more work.
        EXPECT_THROW(runBands(work, pool), RenderError);
        work.render = [](int, void*, int) {};
        work.deliver = [](int band, const void*) {
            if (band == 3) {
                // A plain std::runtime_error rather than RenderError, to check that its type
                // reaches the caller unchanged.
                throw std::runtime_error("delivery failed");
            }
        };
        EXPECT_THROW(runBands(work, pool), std::runtime_error);
    }
}

TEST(Parallel, ChunksCoverEveryIndexOnceAndAFailureReachesTheCaller) {
    for (const int threads : {0, 1, 3}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        // Counters are atomic because chunks may run on several threads at once.
        std::vector<std::atomic<int>> seen(1000);
        // 1000 indices in chunks of 7 make 143 chunks; the last is 6 wide, since 142 × 7 = 994.
        parallelFor(pool, 1000, 7, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                ++seen[size_t(i)];
            }
        });
        for (const auto& count : seen) {
            // A count of exactly one rules out both a skipped index and an index run twice.
            EXPECT_EQ(count.load(), 1);
        }
        // With chunks of one index, only the chunk beginning at 50 throws.
        EXPECT_THROW(parallelFor(pool, 100, 1,
                                 [](int begin, int) {
                                     if (begin == 50) {
                                         throw RenderError("chunk 50");
                                     }
                                 }),
                     RenderError);
        const auto task = pool.submit([] { throw RenderError("a task"); });
        // The task's exception is kept and rethrown by wait().
        EXPECT_THROW(task->wait(), RenderError);
    }
}

// A task of a pool whose other threads are busy does its loop alone instead of waiting for
// helpers that cannot start; a helper that had not started by join() never runs, so it never
// touches what the caller has let go of.
TEST(Parallel, ABusyPoolNeverHoldsTheCallerUp) {
    ThreadPool pool(2);
    std::mutex gate;
    // The caller holds the gate, so blocker sits in one of the two threads until closed.unlock()
    // below.
    std::unique_lock<std::mutex> closed(gate);
    const auto blocker = pool.submit([&] { const std::lock_guard<std::mutex> wait(gate); });
    std::atomic<int> sum{0};
    std::atomic<bool> ran{false};
    // This task takes the pool's other thread, leaving none free for helpers.
    pool.submit([&] {
            // Ten chunks of one index run on this thread alone: 0 + 1 + … + 9 = 45.
            parallelFor(pool, 10, 1, [&](int begin, int) { sum += begin; });
            // Two helpers are asked for while both threads are busy, and join() below returns
            // without waiting for them.
            Helpers late(pool, 2, [&](int) { ran = true; });
            late.join();
        })
        ->wait();
    EXPECT_EQ(sum, 45);
    // Frees the blocked thread, so the late helpers could start if they were still due.
    closed.unlock();
    blocker->wait();
    pool.submit([] {})->wait();
    pool.submit([] {})->wait();  // both late helpers' turns have come and gone
    EXPECT_FALSE(ran);
}

// Frames written band by band read back as written, in every depth PNG holds, with and
// without alpha; a frame cut short is not whole.
TEST(Frames, PngFramesReadBackAsWrittenAndACutOneIsNotWhole) {
    // The process id in the name keeps concurrent runs of the test apart.
    const fs::path folder =
        fs::temp_directory_path() / ("corvala-core-test-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const int width = 37, height = 23;
    std::vector<float> rgba(size_t(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        // Alpha steps through 0, 0.25, 0.5, 0.75 and 1 by pixel, and colour values scatter over
        // [0, 0.999], so both ranges get converted.
        rgba[i] = i % 4 == 3 ? float(i / 4 % 5) / 4.0f : float(i * 7919 % 1000) / 1000.0f;
    }
    for (const Depth depth : {Depth::Eight, Depth::Sixteen}) {
        SCOPED_TRACE(depth == Depth::Eight ? "8-bit" : "16-bit");
        const std::string path = (folder / "frame.png").string();
        OutputFormat format;
        format.extension = "png";
        format.depth = depth;
        FrameWriter writer(path, format, width, height);
        // Holds the whole frame as converted, to compare with what is read back.
        std::vector<unsigned char> codes(writer.bytesPerRow() * size_t(height));
        // Bands of five rows: 23 rows give 5, 5, 5, 5 and a last band of min(5, 23 - 20) = 3.
        for (int top = 0; top < height; top += 5) {
            const int rows = std::min(5, height - top);
            unsigned char* out = codes.data() + writer.bytesPerRow() * size_t(top);
            // Each band is converted, prepared with its top row, then written, in that order.
            writer.convert(&rgba[size_t(top) * width * 4], rows, out);
            writer.prepare(top, out, rows);
            writer.write(out, rows);
        }
        // Finishes the file once every band has been written.
        writer.commit();
        Image image;
        readImage(path, defaultPixelBudget, image, {});
        ASSERT_EQ(image.width, width);
        ASSERT_EQ(image.height, height);
        ASSERT_EQ(image.channels, 4);
        if (depth == Depth::Eight) {
            EXPECT_EQ(std::vector<unsigned char>(image.bytes.begin(), image.bytes.end()), codes);
        } else {
            // The converted bytes are taken as host-order 16-bit words, in the layout readImage
            // gives image.words.
            std::vector<std::uint16_t> words(codes.size() / 2);
            std::memcpy(words.data(), codes.data(), codes.size());
            EXPECT_EQ(std::vector<std::uint16_t>(image.words.begin(), image.words.end()), words);
        }
        EXPECT_TRUE(frameIsWhole(path, width, height, defaultPixelBudget));
        // The frame passes only with its own size; asking for one more row makes it incomplete.
        EXPECT_FALSE(frameIsWhole(path, width, height + 1, defaultPixelBudget));
        // Dropping the last byte must be enough to make the frame incomplete.
        fs::resize_file(path, fs::file_size(path) - 1);
        EXPECT_FALSE(frameIsWhole(path, width, height, defaultPixelBudget));
        // Removed so the next depth writes a fresh file of the same name.
        fs::remove(path);
    }
    fs::remove_all(folder);
}

}  // namespace
