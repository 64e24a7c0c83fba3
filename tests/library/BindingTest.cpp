// The by-name binding, seen from a host: diagnostics, rebinding, missing functions, what the
// shaders do when a host function cannot be reached, and binding from several threads at once.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/library/Harness.h"

namespace {

using namespace harness;
using testhost::Call;

// A lens with a 180-degree field of view, circle radius 1, and no clipping or fades. The fields
// follow the order listed in FadesClipAndWeights: fieldOfView, circleRadius, clipCircle,
// fadeCircle, fadeFrame, fadeWidth.
const FisheyeParameters plainFisheye{180.0f, 1.0f, 0, 0, 0, 0.0f};

// The two stderr lines a stub writes for each call while no module handle is set. The handle
// prints as 00000000, and the error code is whatever missingSymbolError gives on this platform.
std::string nullHandleLines(const std::string& name) {
    return "DYNLOAD: dl_handle null\n"
           "dlsym failed on \"" +
           name + "\" (handle: 00000000 error: " + std::to_string(missingSymbolError()) + ")\n";
}

// The single stderr line written when a module is bound but the named symbol cannot be found in
// it. The handle is formatted by handleText, so the text matches the library's output exactly.
std::string failedLookupLine(const std::string& name, void* handle) {
    return "dlsym failed on \"" + name + "\" (handle: " + handleText(handle) +
           " error: " + std::to_string(missingSymbolError()) + ")\n";
}

TEST_F(HostTest, VersionsAreOne) {
    EXPECT_EQ(library.fisheyeVersion(), 1);
    EXPECT_EQ(library.panoramaVersion(), 1);
}

TEST_F(HostTest, BeforeBindingEveryStubReportsTheNullHandleOnEveryCall) {
    // One lens call reaches three stubs in this order: to camera, from camera, then the trace.
    // With no handle, each of them writes its two lines.
    const std::string oneCall = nullHandleLines("mi_vector_to_camera") +
                                nullHandleLines("mi_vector_from_camera") +
                                nullHandleLines("mi_trace_eye");
    Sample sample;
    sample.aim(0.25f, -0.5f);

    StderrCapture capture;
    const HostBoolean fisheyeResult = library.fisheye(&sample.color, &sample.state, &plainFisheye);
    const HostColor fisheyeColor = sample.color;
    // Filling the colour with -1 before the panorama call means the zeros checked below prove that
    // the panorama wrote its own result. They cannot be left over from the fisheye call.
    sample.color = {-1.0f, -1.0f, -1.0f, -1.0f};
    const HostBoolean panoramaResult = library.panorama(&sample.color, &sample.state);
    const std::string written = capture.finish();

    // Two calls give twice the text, so a failed lookup is reported again on every call rather
    // than only once.
    EXPECT_EQ(written, oneCall + oneCall);
    // No host is reachable: the trace yields transparent black and reports no hit.
    EXPECT_EQ(fisheyeResult, 0);
    EXPECT_EQ(panoramaResult, 0);
    for (const HostColor& color : {fisheyeColor, sample.color}) {
        EXPECT_EQ(color.r, 0.0f);
        EXPECT_EQ(color.g, 0.0f);
        EXPECT_EQ(color.b, 0.0f);
        EXPECT_EQ(color.a, 0.0f);
    }
}

TEST_F(HostTest, ABoundModuleIsUsedSilently) {
    // The log is reset on each pass, so three recorded calls means every fisheye call reaches both
    // conversions and the trace. The empty stderr shows that a resolved module prints nothing.
    TestHostModule& host = bind();
    Sample sample;
    sample.aim(0.0f, 0.0f);

    StderrCapture capture;
    for (int call = 0; call < 3; ++call) {
        host.reset();
        EXPECT_EQ(library.fisheye(&sample.color, &sample.state, &plainFisheye), 1);
        EXPECT_EQ(host.log()->callCount, 3);
    }
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(sample.color.b, testhost::standardColor.b);
}

TEST_F(HostTest, AMissingFunctionIsReportedAtEveryCallWhileTheOthersWork) {
    // The "_notrace" module lacks mi_trace_eye. Each call still runs both conversions, returns 0
    // and writes transparent black. The failed lookup is printed once per call, so it is tried
    // again each time.
    TestHostModule& host = bind("_notrace");
    Sample sample;
    sample.aim(0.1f, 0.2f);

    StderrCapture capture;
    for (int call = 0; call < 2; ++call) {
        host.reset();
        sample.color = {-1.0f, -1.0f, -1.0f, -1.0f};
        EXPECT_EQ(library.fisheye(&sample.color, &sample.state, &plainFisheye), 0);
        EXPECT_EQ(sample.color.r, 0.0f);
        EXPECT_EQ(sample.color.a, 0.0f);
        const testhost::Log& log = *host.log();
        ASSERT_EQ(log.callCount, 2);
        EXPECT_EQ(log.calls[0].call, Call::vectorToCamera);
        EXPECT_EQ(log.calls[1].call, Call::vectorFromCamera);
    }
    const std::string line = failedLookupLine("mi_trace_eye", host.module);
    EXPECT_EQ(capture.finish(), line + line);
}

TEST_F(HostTest, MissingConversionsPassTheVectorThrough) {
    // The "_traceonly" module has only the trace. Both conversions fail, and the vector goes on
    // unconverted.
    TestHostModule& host = bind("_traceonly");
    Sample sample;
    // Unconverted, this internal-space direction is taken as camera space: straight ahead.
    sample.state.rayDirection = {0.0f, 0.0f, -3.0f};

    StderrCapture capture;
    EXPECT_EQ(library.fisheye(&sample.color, &sample.state, &plainFisheye), 1);
    EXPECT_EQ(library.panorama(&sample.color, &sample.state), 1);
    const std::string oneCall = failedLookupLine("mi_vector_to_camera", host.module) +
                                failedLookupLine("mi_vector_from_camera", host.module);
    EXPECT_EQ(capture.finish(), oneCall + oneCall);

    const testhost::Log& log = *host.log();
    // There is no reset between the two lens calls, so the log holds one trace from each. Both
    // received (0, 0, -3) normalised to (0, 0, -1).
    ASSERT_EQ(log.callCount, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(closeTo(log.calls[i].in, {0.0f, 0.0f, -1.0f}, 1e-7));
    }
}

TEST_F(HostTest, RebindingLooksEveryFunctionUpAgain) {
    Sample sample;
    sample.aim(0.3f, 0.3f);
    StderrCapture capture;

    bind();
    library.panorama(&sample.color, &sample.state);
    EXPECT_EQ(sample.color.r, testhost::standardColor.r);

    // After rebinding, the panorama's colour and all three of its calls come from "_red", so no
    // function is still resolved against the earlier module.
    bind("_red");
    library.panorama(&sample.color, &sample.state);
    EXPECT_EQ(sample.color.r, testhost::otherColor.r);
    EXPECT_EQ(host("_red").log()->callCount, 3) << "conversions now come from the new module";

    // The same handle again works as well as a new one.
    bind("_red");
    library.fisheye(&sample.color, &sample.state, &plainFisheye);
    EXPECT_EQ(sample.color.r, testhost::otherColor.r);

    bind();
    library.fisheye(&sample.color, &sample.state, &plainFisheye);
    EXPECT_EQ(sample.color.r, testhost::standardColor.r);
    // Switching between working modules, including binding the same handle twice, prints nothing.
    EXPECT_EQ(capture.finish(), "");

    // Binding to null forgets the module.
    library.setModuleHandle(nullptr);
    StderrCapture unbound;
    library.panorama(&sample.color, &sample.state);
    EXPECT_EQ(unbound.finish(), nullHandleLines("mi_vector_to_camera") +
                                    nullHandleLines("mi_vector_from_camera") +
                                    nullHandleLines("mi_trace_eye"));
}

// Many threads call both lenses from the very first call on, so every stub is resolved while
// others read its slot; then the host rebinds to another module between two passes and the
// threads go again. Every sample must get exactly the current module's answers.
TEST_F(HostTest, ThreadsResolvingTheTableAtOnceAllGetTheHostsAnswers) {
    constexpr int threadCount = 16;
    constexpr int samplesPerThread = 300;

    // Runs one pass on all threads against the bound module and returns how many samples went
    // wrong. The expected colour must match exactly, with no tolerance.
    const auto runPass = [&](TestHostModule& host, const HostColor& color) {
        std::atomic<int> wrong{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                // Each thread resets the host and counts itself ready, then spins until all
                // threadCount threads have arrived. This way the first library calls from every
                // thread overlap.
                host.reset();
                ready.fetch_add(1);
                while (ready.load() < threadCount) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < samplesPerThread; ++i) {
                    // Each value is an index from 0 to 40 scaled to the range -0.9 to 0.9. For
                    // example, i = 1 and t = 0 gives 7/40, so px = -0.9 + 1.8 × 0.175 = -0.585.
                    const float px = -0.9f + 1.8f * float((i * 7 + t) % 41) / 40.0f;
                    const float py = -0.9f + 1.8f * float((i * 3 + t) % 37) / 36.0f;
                    Sample sample;
                    sample.aim(px, py);
                    testhost::Log& log = *host.log();
                    log.callCount = 0;
                    HostVector expected;
                    HostBoolean traced;
                    // Even i + t uses the fisheye and odd uses the panorama, so both lenses
                    // resolve the same stubs at the same time.
                    if ((i + t) % 2 == 0) {
                        traced = library.fisheye(&sample.color, &sample.state, &plainFisheye);
                        expected = fisheyeClosedForm(px, py, 180.0f);
                    } else {
                        traced = library.panorama(&sample.color, &sample.state);
                        // For the panorama, px spans longitude as a multiple of pi, and py spans
                        // latitude as a multiple of pi / 2.
                        expected = panoramaClosedForm(pi * px, pi / 2 * py);
                    }
                    // A sample counts as right only if the trace returned 1 and the third of three
                    // calls was the trace. Its direction, brought back to camera space, must be
                    // within 2e-6 of the closed form, and the colour must match the module's
                    // exactly.
                    const bool right =
                        traced == 1 && log.callCount == 3 && log.calls[2].call == Call::traceEye &&
                        closeTo(testhost::internalToCamera(log.calls[2].in), expected, 2e-6) &&
                        sample.color.r == color.r && sample.color.g == color.g &&
                        sample.color.b == color.b && sample.color.a == color.a;
                    if (!right) {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return wrong.load();
    };

    StderrCapture capture;
    // The first pass runs against the standard module. The second runs after rebinding to "_red"
    // and expects only that module's colour.
    EXPECT_EQ(runPass(bind(), testhost::standardColor), 0);
    EXPECT_EQ(runPass(bind("_red"), testhost::otherColor), 0);
    EXPECT_EQ(capture.finish(), "");
}

}  // namespace
