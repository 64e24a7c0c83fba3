// Orientation tracks: the camera turned frame by frame as a stabiliser's, tracker's or
// compositor's file says, and a source put back in place by the track of the camera that
// filmed it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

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

// Bytes as an ISO media file holds them: big-endian numbers, boxes of a size and a type.
std::string bigEndian(std::uint32_t value, int bytes = 4) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xff);
    return out;
}
std::string isoBox(const char* type, const std::string& payload) {
    return bigEndian(std::uint32_t(8 + payload.size())) + type + payload;
}
std::string fullBox(const char* type, std::uint32_t flags, const std::string& payload) {
    return isoBox(type, bigEndian(flags) + payload);
}
// A camera motion packet: reserved, type (little-endian), then three little-endian floats.
std::string cameraMotionPacket(int type, const float (&values)[3]) {
    std::string out{'\0', '\0', char(type), '\0'};
    for (const float value : values) {
        std::uint32_t word;
        std::memcpy(&word, &value, 4);
        for (int i = 0; i < 4; ++i) out += char((word >> (8 * i)) & 0xff);
    }
    return out;
}

// The MP4 at from, with a camera motion track of samples (each its time in milliseconds and
// its bytes) added, into to. ffmpeg writes the movie box last: the new track goes at its end,
// and the samples in a box after it.
void addCameraMotionTrack(const std::string& from, const std::string& to,
                          const std::vector<std::pair<int, std::string>>& samples) {
    std::ifstream in(from, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0, movie = 0;
    while (at + 8 <= file.size()) {
        movie = at;
        at += (std::uint8_t(file[at]) << 24 | std::uint8_t(file[at + 1]) << 16 |
               std::uint8_t(file[at + 2]) << 8 | std::uint8_t(file[at + 3]));
    }
    ASSERT_EQ(file.compare(movie + 4, 4, "moov"), 0);
    std::string times, sizes, data;
    for (size_t i = 0; i < samples.size(); ++i) {
        const int next = i + 1 < samples.size() ? samples[i + 1].first : samples[i].first + 10;
        times += bigEndian(1) + bigEndian(std::uint32_t(next - samples[i].first));
        sizes += bigEndian(std::uint32_t(samples[i].second.size()));
        data += samples[i].second;
    }
    const std::uint32_t count = std::uint32_t(samples.size());
    const auto track = [&](std::uint32_t offset) {
        std::string matrix;
        for (const std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
            matrix += bigEndian(v);
        const std::string header =
            fullBox("tkhd", 3,
                    bigEndian(0) + bigEndian(0) + bigEndian(100) + std::string(20, '\0') +
                        bigEndian(0) + matrix + std::string(8, '\0'));
        const std::string media =
            fullBox("mdhd", 0,
                    bigEndian(0) + bigEndian(0) + bigEndian(1000) + bigEndian(0) +
                        bigEndian(0x55c4, 2) + bigEndian(0, 2));
        const std::string handler =
            fullBox("hdlr", 0, bigEndian(0) + "meta" + std::string(12, '\0') + "motion" + '\0');
        const std::string table = isoBox(
            "stbl",
            fullBox("stsd", 0,
                    bigEndian(1) + isoBox("camm", std::string(6, '\0') + bigEndian(1, 2))) +
                fullBox("stts", 0, bigEndian(count) + times) +
                fullBox("stsc", 0, bigEndian(1) + bigEndian(1) + bigEndian(count) + bigEndian(1)) +
                fullBox("stsz", 0, bigEndian(0) + bigEndian(count) + sizes) +
                fullBox("stco", 0, bigEndian(1) + bigEndian(offset)));
        const std::string references =
            isoBox("dinf", fullBox("dref", 0, bigEndian(1) + fullBox("url ", 1, "")));
        return isoBox("trak", header + isoBox("mdia", media + handler +
                                                          isoBox("minf", fullBox("nmhd", 0, "") +
                                                                             references + table)));
    };
    const std::string moov = file.substr(movie);
    const size_t grown = moov.size() + track(0).size();
    std::ofstream out(to, std::ios::binary);
    out << file.substr(0, movie) << bigEndian(std::uint32_t(grown)) << moov.substr(4)
        << track(std::uint32_t(movie + grown + 8)) << isoBox("mdat", data);
}

// A camera's own camera motion track (angle-axis samples, camera to world) puts its video
// back level as the same turns given as a track file do; packets of other kinds are passed
// over, and a track that cannot be read is refused with one line.
TEST_F(TracksTest, AVideosCameraMotionTrackPutsItBackLevel) {
    ASSERT_EQ(run("ffmpeg -version > /dev/null 2>&1").status, 0);
    // A wobble sampled every 3 ms as angle-axis vectors (frames at 24 per second), a
    // gyroscope reading after each, one sample of two packets, and one time read twice (the
    // second reading counts).
    std::ofstream quaternions(path("turns.csv"));
    quaternions.precision(9);
    quaternions << "time,w,x,y,z\n";
    std::vector<std::pair<int, std::string>> samples;
    const float gyro[3] = {1.0f, 2.0f, 3.0f};
    for (int milliseconds = 0; milliseconds <= 99; milliseconds += 3) {
        const double t = milliseconds / 1000.0;
        const float turn[3] = {float(0.3 * std::sin(40 * t)), float(0.5 * std::sin(25 * t + 0.5)),
                               float(0.2 * std::cos(30 * t))};
        if (milliseconds == 42) {
            const float stale[3] = {0.5f, 0.0f, 0.0f};
            samples.push_back({milliseconds, cameraMotionPacket(0, stale)});
        }
        samples.push_back({milliseconds, cameraMotionPacket(0, turn)});
        samples.push_back({milliseconds + 1, cameraMotionPacket(2, gyro)});
        if (milliseconds == 30) {
            samples.back().second = cameraMotionPacket(3, gyro) + samples.back().second;
        }
        const double x = turn[0], y = turn[1], z = turn[2];
        const double angle = std::sqrt(x * x + y * y + z * z);
        const double s = angle > 0 ? std::sin(angle / 2) / angle : 0.0;
        quaternions << t << "," << std::cos(angle / 2) << "," << x * s << "," << y * s << ","
                    << z * s << "\n";
    }
    quaternions.close();
    ASSERT_EQ(render("--track " + path("turns.csv") +
                     " --fps 24 --fov 300 --size 256x256 --frames 1-3 --out " + path("filmed.png"))
                  .status,
              0);
    ASSERT_EQ(run("cd '" + folder.string() +
                  "' && ffmpeg -nostdin -loglevel error -framerate 24 -i filmed.%04d.png "
                  "-c:v libx264 -qp 0 -pix_fmt yuv444p plain.mp4")
                  .status,
              0);
    addCameraMotionTrack(path("plain.mp4"), path("filmed.mp4"), samples);

    const std::string level = " --fov 180 --size 128x128 --frames 1-3 --out ";
    const std::string source =
        "--env " + path("filmed.mp4") + " --env-projection fisheye --env-fov 300 --env-track ";
    const Outcome back = render(source + "camm" + level + path("back.exr"));
    ASSERT_EQ(back.status, 0) << back.errors;
    ASSERT_EQ(render(source + path("turns.csv") + level + path("file.exr")).status, 0);
    ASSERT_EQ(render(level + path("level.exr")).status, 0);
    int width = 0, height = 0;
    const auto psnrOf = [&](const std::string& a, const std::string& b, int frame) {
        const std::string number = ".000" + std::to_string(frame) + ".exr";
        return psnrOver(readFloats(a + number, width, height),
                        readFloats(b + number, width, height));
    };
    const double resampled = psnrOf("level", "back", 1);
    for (const int frame : {1, 2, 3}) {
        SCOPED_TRACE(frame);
        EXPECT_GT(psnrOf("file", "back", frame), 60.0);
        EXPECT_GT(psnrOf("level", "back", frame), resampled - 1.5);
    }

    const float broken[3] = {std::nanf(""), 0.0f, 0.0f}, turn[3] = {0.1f, 0.2f, 0.0f};
    addCameraMotionTrack(path("plain.mp4"), path("gyro.mp4"), {{0, cameraMotionPacket(2, gyro)}});
    addCameraMotionTrack(path("plain.mp4"), path("short.mp4"),
                         {{0, cameraMotionPacket(0, turn).substr(0, 10)}});
    addCameraMotionTrack(path("plain.mp4"), path("nan.mp4"), {{0, cameraMotionPacket(0, broken)}});
    const struct {
        std::string env;
        std::string error;
    } cases[] = {
        {"plain.mp4", "\"" + path("plain.mp4") + "\": no camera motion track (CAMM)"},
        {"gyro.mp4", "the camera motion track holds no orientations"},
        {"short.mp4", "a camera motion sample at 0.000 s is cut short"},
        {"nan.mp4", "is not a turn (a value is not finite)"},
        {"filmed.0001.png", "the track is a video --env's own, and the --env is no video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const Outcome outcome = render("--env " + path(c.env) +
                                       " --env-track camm --size 16x16 --out " + path("t.png"));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.errors.find("--env-track camm: "), std::string::npos) << outcome.errors;
        EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
        EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(path("t.png")));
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
