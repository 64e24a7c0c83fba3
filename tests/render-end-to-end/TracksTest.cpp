// Orientation tracks: the camera turned frame by frame as a stabiliser's, tracker's or
// compositor's file says, and a source put back in place by the track of the camera that
// filmed it.
#include <cmath>
#include <fstream>

#include "tests/render-end-to-end/RenderFixture.h"

namespace corvala_test {
namespace {

class TracksTest : public RenderTest {
  protected:
    // PSNR of two images' codes, in 8-bit terms.
    double codePsnr(const std::string& a, const std::string& b) {
        int width = 0, height = 0;
        const std::vector<float> first = readFloats(a, width, height);
        const std::vector<float> second = readFloats(b, width, height);
        double squares = 0.0;
        for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
            squares += (first[i] - second[i]) * (first[i] - second[i]);
        }
        return 10.0 * std::log10(double(first.size()) / std::max(squares, 1e-12));
    }
};

// One turn given four ways renders the same frames: yaw and pitch in degrees (a CSV of
// Euler angles), the same as quaternions, and a compositor's .chan (pan, tilt; ZXY), keyed at
// frames 1 and 9 and slerped between, or by times at the run's frame rate. A track of yaw
// alone is the very animation --yaw A:B gives.
TEST_F(TracksTest, OneTurnGivenAnyWayIsTheSameView) {
    const double pi = 3.14159265358979323846;
    const double yaws[2] = {-30.0, 50.0}, pitches[2] = {10.0, 60.0};
    std::ofstream euler(path("euler.csv")), quaternions(path("turns.csv")),
        times(path("times.csv")), chan(path("pan.chan"));
    euler << "frame,yaw,pitch,roll\n";
    quaternions << "frame,w,x,y,z\n";
    times << "time,yaw,pitch,roll\n";
    for (int k = 0; k < 2; ++k) {
        const int frame = k == 0 ? 1 : 9;
        euler << frame << "," << yaws[k] << "," << pitches[k] << ",0\n";
        times << (frame - 1) / 24.0 << "," << yaws[k] << "," << pitches[k] << ",0\n";
        // The camera turned right by yaw about y (a turn of -yaw), then up by pitch about x.
        const double half1 = -yaws[k] * pi / 360.0, half2 = pitches[k] * pi / 360.0;
        quaternions.precision(17);
        quaternions << frame << "," << std::cos(half1) * std::cos(half2) << ","
                    << std::cos(half1) * std::sin(half2) << "," << std::sin(half1) * std::cos(half2)
                    << "," << -std::sin(half1) * std::sin(half2) << "\n";
        chan << frame << " 0 0 0 " << pitches[k] << " " << -yaws[k] << " 0 45\n";
    }
    euler.close(), quaternions.close(), times.close(), chan.close();
    const std::string run = " --frames 1-9 --size 48x48 --out ";
    ASSERT_EQ(render("--track " + path("euler.csv") + run + path("euler.png")).status, 0);
    for (const char* other : {"turns.csv", "pan.chan", "times.csv"}) {
        SCOPED_TRACE(other);
        const Outcome outcome =
            render("--track " + path(other) + " --fps 24" + run + path("other.png"));
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        for (const char* frame : {"0001", "0004", "0009"}) {
            EXPECT_GT(codePsnr(std::string("euler.") + frame + ".png",
                               std::string("other.") + frame + ".png"),
                      60.0)
                << frame;
        }
    }
    // Slerped, not interpolated angle by angle: halfway is not yaw 10, pitch 35.
    ASSERT_EQ(
        render("--frames 1-9 --yaw 10 --pitch 35 --size 48x48 --out " + path("lerp.png")).status,
        0);
    EXPECT_LT(codePsnr("euler.0005.png", "lerp.0009.png"), 40.0);

    writeText("yaw.csv", "frame,yaw,pitch,roll\n1,-20,0,0\n9,70,0,0\n");
    ASSERT_EQ(render("--track " + path("yaw.csv") + run + path("track.png")).status, 0);
    ASSERT_EQ(render("--yaw -20:70" + run + path("animated.png")).status, 0);
    for (const char* frame : {"0001", "0005", "0009"}) {
        EXPECT_TRUE(readText(std::string("track.") + frame + ".png") ==
                    readText(std::string("animated.") + frame + ".png"))
            << frame;
    }
}

// A scene filmed by a wobbling camera (a 300-degree fisheye through a --track) is put level by
// --env-track with the same track: each frame reads as the level view does from the frame
// filmed level, but for resampling, and far from it without the track.
TEST_F(TracksTest, ASourceFilmedWithATrackIsPutBackLevel) {
    writeText("wobble.csv", "frame,yaw,pitch,roll\n1,0,0,0\n2,25,-10,8\n3,-15,20,-12\n");
    ASSERT_EQ(render("--track " + path("wobble.csv") +
                     " --fov 300 --size 256x256 --frames 1-3 --out " + path("filmed.exr"))
                  .status,
              0);
    const std::string level = " --fov 180 --size 128x128 --frames 1-3 --out ";
    ASSERT_EQ(render(level + path("level.exr")).status, 0);
    const std::string source =
        "--env " + path("filmed.%04d.exr") + " --env-projection fisheye --env-fov 300";
    const Outcome back =
        render(source + " --env-track " + path("wobble.csv") + level + path("back.exr"));
    ASSERT_EQ(back.status, 0) << back.errors;
    ASSERT_EQ(render(source + level + path("wobbly.exr")).status, 0);
    int width = 0, height = 0;
    const auto psnrOf = [&](const char* name, int frame) {
        const std::string number = ".000" + std::to_string(frame) + ".exr";
        return psnrOver(readFloats("level" + number, width, height),
                        readFloats(name + number, width, height));
    };
    const double resampled = psnrOf("back", 1);  // filmed level: what resampling costs
    for (const int frame : {2, 3}) {
        SCOPED_TRACE(frame);
        EXPECT_GT(psnrOf("back", frame), resampled - 1.5);
        EXPECT_LT(psnrOf("wobbly", frame), resampled - 6.0);
    }
}

// A track that cannot be read as one is refused with one line naming the file and the line.
TEST_F(TracksTest, BrokenTracksAreRefusedWithOneLine) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"missing.csv", "frame,yaw,pitch\n1,0,0\n", "no column roll"},
        {"word.csv", "frame,yaw,pitch,roll\n1,0,0,0\n2,left,0,0\n",
         "line 3: left is not a number (column yaw)"},
        {"short.csv", "frame,yaw,pitch,roll\n1,0,0\n", "line 2: no value in column roll"},
        {"order.csv", "frame,yaw,pitch,roll\n5,0,0,0\n2,0,0,0\n",
         "line 3: keys out of order (2 after 5)"},
        {"zero.csv", "frame,w,x,y,z\n1,0,0,0,0\n", "line 2: a quaternion of zero length"},
        {"empty.csv", "frame,yaw,pitch,roll\n", "no keys"},
        {"few.chan", "1 0 0 0 10 20\n", "line 1: not frame tx ty tz rx ry rz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(c.name, c.text);
        const Outcome outcome =
            render("--frames 1-2 --size 16x16 --track " + path(c.name) + " --out " + path("t.png"));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.errors.find(std::string("--track \"") + path(c.name) + "\": " + c.error),
                  std::string::npos)
            << outcome.errors;
        EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(path("t.0001.png")));
    }
}

}  // namespace
}  // namespace corvala_test
