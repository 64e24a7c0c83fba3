// End-to-end: the reference renderer run as a command on tiny images, with its output read
// back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/render-end-to-end/RenderFixture.h"

namespace {

using namespace corvala_test;

TEST_F(RenderTest, TheForwardMarkerIsAtTheCentreInBothLenses) {
    ASSERT_EQ(render("--size 31x31 --out " + path("fisheye.png")).status, 0);
    ASSERT_EQ(render("--lens environmentLense --size 63x31 --out " + path("panorama.png")).status,
              0);
    const Image fisheye = read("fisheye.png");
    const Image panorama = read("panorama.png");
    EXPECT_TRUE(isForwardMarker(fisheye.at(15, 15)));
    EXPECT_TRUE(isForwardMarker(panorama.at(31, 15)));
    EXPECT_FALSE(isForwardMarker(fisheye.at(15, 3)));
    EXPECT_FALSE(isForwardMarker(panorama.at(5, 15)));
}

TEST_F(RenderTest, ClipMakesTheOutsideOfTheCircleTransparent) {
    ASSERT_EQ(render("--size 32x32 --clip on --out " + path("clipped.png")).status, 0);
    ASSERT_EQ(render("--size 32x32 --clip off --out " + path("open.png")).status, 0);
    const Image clipped = read("clipped.png");
    const Image open = read("open.png");
    for (int corner : {0, 31}) {
        EXPECT_EQ(clipped.at(corner, corner)[3], 0);
        EXPECT_EQ(open.at(corner, corner)[3], 255);
    }
    EXPECT_EQ(clipped.at(16, 16)[3], 255);
    EXPECT_EQ(clipped.at(1, 16)[3], 255);  // inside, near the rim
}

TEST_F(RenderTest, ThePanoramaOfAPanoramaIsItsMirrorImage) {
    const int width = 64, height = 32;
    const std::vector<unsigned char> pixels =
        writeImage("in.png", width, height, [](int x, int y, unsigned char* p) {
            p[0] = (unsigned char)(x * 4);
            p[1] = (unsigned char)(y * 8);
            p[2] = (unsigned char)((x * 37 + y * 91) % 256);
        });
    ASSERT_EQ(render("--lens environmentLense --size 64x32 --env " + path("in.png") + " --out " +
                     path("out.png"))
                  .status,
              0);
    const Image out = read("out.png");
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int expected = pixels[(y * width + (width - 1 - x)) * 3 + c];
                worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - expected));
            }
        }
    }
    EXPECT_LE(worst, 1);
}

TEST_F(RenderTest, AFisheyeOfAPanoramaPutsHorizonAndZenithWhereTheProjectionSays) {
    // Sky blue above the horizon, ground green below, a red cap around the zenith.
    const int width = 128, height = 64;
    writeImage("pano.png", width, height, [&](int, int y, unsigned char* p) {
        const double latitude = 90.0 - (y + 0.5) * 180.0 / height;
        p[0] = latitude > 80 ? 255 : 0;
        p[1] = latitude < 0 ? 255 : 0;
        p[2] = latitude >= 0 && latitude <= 80 ? 255 : 0;
    });
    // Looking straight up with a 220-degree circle, the horizon lies at 90/110 of the radius.
    ASSERT_EQ(render("--size 65x65 --fov 220 --pitch 90 --env " + path("pano.png") + " --out " +
                     path("dome.png"))
                  .status,
              0);
    const Image dome = read("dome.png");
    const auto pixelAtRadius = [&](double r, int direction) {
        const double px = r * (direction == 0 ? 1 : direction == 1 ? -1 : 0);
        const double py = r * (direction == 2 ? 1 : direction == 3 ? -1 : 0);
        const int x = int(std::lround((px + 1) / 2 * 65 - 0.5));
        const int y = int(std::lround((1 - py) / 2 * 65 - 0.5));
        return dome.at(x, y);
    };
    EXPECT_EQ(dome.at(32, 32)[0], 255) << "zenith at the centre";
    for (int direction = 0; direction < 4; ++direction) {
        SCOPED_TRACE(direction);
        EXPECT_GT(pixelAtRadius(0.74, direction)[2], 200) << "sky inside the horizon";
        EXPECT_GT(pixelAtRadius(0.90, direction)[1], 200) << "ground outside it";
    }
}

TEST_F(RenderTest, AnimatedParametersReachTheLensFrameByFrame) {
    ASSERT_EQ(render("--size 24x24 --frames 3 --fov 90:270 --out " + path("anim.png")).status, 0);
    ASSERT_EQ(render("--size 24x24 --fov 270 --out " + path("still270.png")).status, 0);
    ASSERT_EQ(render("--size 24x24 --fov 90 --out " + path("still90.png")).status, 0);
    const Image first = read("anim.0001.png");
    const Image middle = read("anim.0002.png");
    const Image last = read("anim.0003.png");
    // The block keeps the first value; later frames differ only through the host's values.
    EXPECT_EQ(first.rgba, read("still90.png").rgba);
    EXPECT_EQ(last.rgba, read("still270.png").rgba);
    EXPECT_NE(middle.rgba, first.rgba);
    EXPECT_NE(middle.rgba, last.rgba);
}

TEST_F(RenderTest, TheImageDoesNotDependOnTheThreadCount) {
    writeImage("pano.png", 64, 32, [](int x, int y, unsigned char* p) {
        p[0] = (unsigned char)(x * 4);
        p[1] = (unsigned char)(y * 8);
        p[2] = (unsigned char)((x * 37 + y * 91) % 256);
    });
    // The scene, and a panorama through the filtered lookup.
    for (const std::string& view : {std::string(), " --fov 200 --env " + path("pano.png")}) {
        SCOPED_TRACE(view);
        ASSERT_EQ(
            render("--size 40x30 --samples 4 --threads 1" + view + " --out " + path("one.png"))
                .status,
            0);
        ASSERT_EQ(
            render("--size 40x30 --samples 4 --threads 3" + view + " --out " + path("three.png"))
                .status,
            0);
        EXPECT_EQ(read("one.png").rgba, read("three.png").rgba);
    }
}

TEST_F(RenderTest, TheFilteredLookupDoesNotAliasWhereOneBilinearTapDoes) {
    // Black one-pixel lines every 8 pixels on white, into a dome 8 times smaller: one tap per
    // pixel makes moire of it, a supersampled render the grey it averages to.
    const int width = 1024, height = 512;
    std::vector<float> grid(size_t(width) * height * 3, 1.0f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (x % 8 == 0 || y % 8 == 0) {
                std::fill_n(&grid[(size_t(y) * width + x) * 3], 3, 0.0f);
            }
        }
    }
    writeFile("grid.exr", width, height, 3, OIIO::TypeDesc::HALF, grid.data(),
              OIIO::TypeDesc::FLOAT);
    const std::string view =
        "--pitch 90 --fov 180 --size 128x128 --depth float --env " + path("grid.exr");
    ASSERT_EQ(render(view + " --filter bilinear --samples 256 --out " + path("ref.exr")).status, 0);
    ASSERT_EQ(render(view + " --out " + path("footprint.exr")).status, 0);
    ASSERT_EQ(render(view + " --filter bilinear --out " + path("bilinear.exr")).status, 0);
    int w = 0, h = 0;
    const std::vector<float> reference = readFloats("ref.exr", w, h);
    const double filtered = psnrOver(reference, readFloats("footprint.exr", w, h));
    const double single = psnrOver(reference, readFloats("bilinear.exr", w, h));
    EXPECT_GE(filtered, 24.0);
    EXPECT_GE(filtered, single + 8.0) << "one tap: " << single << " dB";
}

TEST_F(RenderTest, TheFilteredLookupIsSeamlessAcrossTheSeamAndAtThePoles) {
    // Colour is a linear function of direction, smooth all round the sphere: any pixel read
    // from the wrong side of the seam or of a pole shows as an error.
    const auto colour = [](double u, double v, float* rgb) {
        const double longitude = (u - 0.5) * 2.0 * M_PI, latitude = (0.5 - v) * M_PI;
        rgb[0] = float(0.5 + 0.4 * std::cos(latitude) * std::sin(longitude));
        rgb[1] = float(0.5 + 0.4 * std::sin(latitude));
        rgb[2] = float(0.5 - 0.4 * std::cos(latitude) * std::cos(longitude));
    };
    const int width = 512, height = 256;
    std::vector<float> smooth(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            colour((x + 0.5) / width, (y + 0.5) / height, &smooth[(size_t(y) * width + x) * 3]);
        }
    }
    writeFile("smooth.exr", width, height, 3, OIIO::TypeDesc::FLOAT, smooth.data(),
              OIIO::TypeDesc::FLOAT);

    // Eight times smaller, as a panorama again (mirrored, as the panorama lens shows it), turned
    // a little so that pixels fall between the panorama's: the seam runs down its sides, the
    // poles along its top and bottom rows. Turned up by 90 degrees, the panorama's poles come
    // to the middle of the view, front and back, where footprints reach across a pole.
    for (const double pitch : {0.0, 90.0}) {
        const double yaw = 3.0;
        SCOPED_TRACE("--pitch " + std::to_string(pitch));
        ASSERT_EQ(render("--lens environmentLense --size 64x32 --depth float --yaw 3 --pitch " +
                         std::to_string(pitch) + " --env " + path("smooth.exr") + " --out " +
                         path("small.exr"))
                      .status,
                  0);
        int w = 0, h = 0;
        const std::vector<float> small = readFloats("small.exr", w, h);
        const double cp = std::cos(pitch * M_PI / 180), sp = std::sin(pitch * M_PI / 180);
        const double cy = std::cos(yaw * M_PI / 180), sy = std::sin(yaw * M_PI / 180);
        float worst = 0.0f;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double longitude = (0.5 - (x + 0.5) / w) * 2.0 * M_PI;
                const double latitude = (0.5 - (y + 0.5) / h) * M_PI;
                const double view[3] = {std::cos(latitude) * std::sin(longitude),
                                        std::sin(latitude),
                                        -std::cos(latitude) * std::cos(longitude)};
                // Pitch turns the view up, then yaw turns it to the right.
                const double up[3] = {view[0], view[1] * cp - view[2] * sp,
                                      view[1] * sp + view[2] * cp};
                const double d[3] = {up[0] * cy - up[2] * sy, up[1], up[0] * sy + up[2] * cy};
                for (int c = 0; c < 3; ++c) {
                    const double expected = 0.5 + 0.4 * d[c];
                    worst = std::max(
                        worst, float(std::fabs(small[(size_t(y) * w + x) * 4 + c] - expected)));
                }
            }
        }
        // (Reaching across a pole, a footprint is read a little wider than it is: a few
        // thousandths. A footprint read from the wrong side of a pole is off by several times
        // that.)
        EXPECT_LE(worst, 0.015f);
    }
}

TEST_F(RenderTest, BadInputGetsOneLineAndExitStatusTwoAndNoOutput) {
    std::ofstream(path("corrupt.png")) << "\x89PNG\r\n\x1a\nnot really";
    std::ofstream(path("empty.png")).flush();
    std::ofstream(path("text.jpg")) << "a text file with an image's name\n";
    // A PNG header claiming 20000 x 14000 pixels: over a gigabyte once decoded.
    writeText("huge.png", pngClaiming(20000, 14000));
    ASSERT_EQ(render("--size 64x64 --out " + path("whole.png")).status, 0);
    fs::resize_file(path("whole.png"), fs::file_size(path("whole.png")) / 2);
    fs::rename(path("whole.png"), path("truncated.png"));
    std::ofstream(path("version.decl"))
        << "shader corvala version 2\n  float fieldOfView 180\nend\n";
    std::ofstream(path("broken.decl"))
        << "shader corvala version 1\n  float fieldOfView wide\nend\n";
    const auto grey = [](int, int, unsigned char* rgb) { std::fill_n(rgb, 3, 128); };
    writeImage("square.png", 8, 8, grey);
    writeImage("strip.1.png", 48, 8, grey);  // a cube strip, then a frame that is not one
    fs::copy_file(path("square.png"), path("strip.2.png"));
    // A cube's six faces, one of them not the others' size.
    for (const char* face : {"right", "left", "up", "down", "front", "back"}) {
        const int side = std::string(face) == "down" ? 8 : 4;
        writeImage(std::string("f_") + face + ".png", side, side, grey);
    }
    const std::string square = "--env " + path("square.png");
    const std::string testHost = binFolder() + "/corvala_testhost.so";
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"unknown lens", "--lens fisheye", "unknown lens \"fisheye\""},
        {"unknown option", "--zoom 2", "--zoom"},
        {"field of view out of range", "--fov 400", "--fov: 400 is out of range"},
        {"zero field of view", "--fov 0", "out of range"},
        {"not a number", "--fov wide", "\"wide\" is not a finite decimal number"},
        {"bad switch", "--clip maybe", "\"maybe\" is not on or off"},
        {"no samples", "--samples 0", "--samples"},
        {"bad size", "--size 0x10", "--size"},
        {"option of the other lens", "--lens environmentLense --fov 90", "does not apply"},
        {"unreadable image", "--env " + path("missing.png"), "missing.png"},
        {"corrupt image", "--env " + path("corrupt.png"), "corrupt.png"},
        {"empty image file", "--env " + path("empty.png"), "not an image this build reads"},
        {"not an image", "--env " + path("text.jpg"), "not an image this build reads"},
        {"truncated image", "--env " + path("truncated.png"), "truncated.png\": corrupt image"},
        {"huge image", "--env " + path("huge.png"), "20000x14000 is more than the pixel budget"},
        {"unknown projection", square + " --env-projection sphere",
         "\"sphere\" is not equirect, fisheye, dual-fisheye, cube or eac"},
        {"source option of another projection", square + " --env-fov 200",
         "--env-fov: only for --env-projection fisheye or dual-fisheye"},
        {"source option without a source", "--env-projection cube", "there is none"},
        {"wider than the lens model",
         square + " --env-projection fisheye --env-lens orthographic --env-fov 200",
         "--env-fov: 200 is out of range (0, 180]"},
        {"malformed circle", square + " --env-projection fisheye --env-circle 10,20",
         "is not 3 to 4 numbers"},
        {"face order", square + " --env-projection cube --env-faces rrudfb",
         "is not the six faces"},
        {"face turns", square + " --env-projection cube --env-face-turns 0124", "six digits"},
        {"no cube strip", square + " --env-projection cube",
         "--env \"" + path("square.png") + "\": 8x8 is no cube strip"},
        {"no cube strip in a sequence",
         "--env " + path("strip.%d.png") + " --frames 2 --chunk 2-2 --env-projection cube",
         "--env (frame 2) \"" + path("strip.2.png") + "\": 8x8 is no cube strip"},
        {"face names for a strip",
         "--env " + path("strip.1.png") + " --env-projection cube --env-face-names a,b,c,d,e,f",
         "--env-face-names: only for six face files"},
        {"a face missing", "--env " + path("sky_{face}.png") + " --env-projection cube",
         "sky_right.png"},
        {"faces unlike", "--env " + path("f_{face}.png") + " --env-projection cube",
         "f_down.png\": the six faces must be square and alike"},
        {"missing library", "--library " + path("nothing.so"), "--library"},
        {"missing export",
         "--library " + testHost + " --declarations " + binFolder() + "/corvala.decl",
         "does not export"},
        {"version mismatch", "--declarations " + path("version.decl"),
         "version 1, but its declaration says version 2"},
        {"malformed declaration", "--declarations " + path("broken.decl"), "broken.decl:2:"},
        {"unwritable output", "--out " + path("no/such/folder/x.png"), "cannot write here"},
        {"unknown output format", "--out " + path("out.bmp"),
         "error: --out \"" + path("out.bmp") + "\": the name must end in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string arguments = c.arguments;
        if (arguments.find("--out") == std::string::npos) {
            arguments += " --out " + path("out.png");
        }
        const Outcome run = render("--size 8x8 " + arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors.rfind("corvala-render: error: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        for (const std::string& name : files()) {
            const bool input = name == "corrupt.png" || name == "version.decl" ||
                               name == "broken.decl" || name == "empty.png" || name == "text.jpg" ||
                               name == "huge.png" || name == "truncated.png" ||
                               name == "square.png" || name.rfind("f_", 0) == 0 ||
                               name.rfind("strip.", 0) == 0;
            EXPECT_TRUE(input) << "left behind: " << name;
        }
    }
}

// A 64x32 test panorama in 8-bit codes: colour and straight alpha that vary over the image.
struct TestPanorama {
    static constexpr int width = 64, height = 32;
    static int code(int x, int y, int c) {
        switch (c) {
            case 0:
                return x * 4;
            case 1:
                return y * 8;
            case 2:
                return (x * 37 + y * 91) % 256;
            default:
                return 40 + (x * 5 + y * 3) % 216;
        }
    }
};

TEST_F(RenderTest, ReadsEveryFormatByContentInItsOwnPrecision) {
    using P = TestPanorama;
    struct Case {
        const char* name;
        const char* file;
        int channels;
        OIIO::TypeDesc type;
        bool linearFile;  // float files hold linear light, premultiplied
        float tolerance;
    };
    const Case cases[] = {
        {"8-bit RGB PNG", "rgb8.png", 3, OIIO::TypeDesc::UINT8, false, 0.002f},
        {"8-bit grey PNG", "grey8.png", 1, OIIO::TypeDesc::UINT8, false, 0.002f},
        {"8-bit grey and alpha PNG", "greyalpha8.png", 2, OIIO::TypeDesc::UINT8, false, 0.002f},
        {"8-bit RGBA PNG", "rgba8.png", 4, OIIO::TypeDesc::UINT8, false, 0.002f},
        {"16-bit RGBA PNG", "rgba16.png", 4, OIIO::TypeDesc::UINT16, false, 0.002f},
        {"JPEG", "rgb.jpg", 3, OIIO::TypeDesc::UINT8, false, 0.2f},
        {"8-bit TIFF", "rgb8.tif", 3, OIIO::TypeDesc::UINT8, false, 0.002f},
        {"16-bit RGBA TIFF", "rgba16.tif", 4, OIIO::TypeDesc::UINT16, false, 0.002f},
        {"half-float EXR", "rgba.exr", 4, OIIO::TypeDesc::HALF, true, 0.002f},
        {"Radiance HDR", "rgb.hdr", 3, OIIO::TypeDesc::FLOAT, true, 0.02f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected linear, premultiplied RGBA of each pixel, and the file's own values.
        std::vector<float> expected(size_t(P::width) * P::height * 4), values;
        for (int y = 0; y < P::height; ++y) {
            for (int x = 0; x < P::width; ++x) {
                float* e = &expected[(size_t(y) * P::width + x) * 4];
                const bool grey = c.channels < 3;
                const bool alpha = c.channels == 2 || c.channels == 4;
                const float a = alpha ? float(P::code(x, y, 3)) / 255.0f : 1.0f;
                for (int ch = 0; ch < 3; ++ch) {
                    const float code = float(P::code(x, y, grey ? 0 : ch)) / 255.0f;
                    e[ch] = (c.linearFile ? code : srgbToLinear(code)) * a;
                }
                e[3] = a;
                for (int ch = 0; ch < c.channels; ++ch) {
                    const int source = grey ? (ch == 0 ? 0 : 3) : ch;
                    const float code = float(P::code(x, y, source)) / 255.0f;
                    // Float files hold premultiplied linear light; integer ones straight codes.
                    values.push_back(c.linearFile && source < 3 ? code * a : code);
                }
            }
        }
        writeFile(c.file, P::width, P::height, c.channels, c.type, values.data(),
                  OIIO::TypeDesc::FLOAT);
        // The name's extension must not matter: the content decides.
        fs::rename(path(c.file), path(std::string(c.file) + ".bin"));
        ASSERT_EQ(render("--lens environmentLense --size 64x32 --env " + path(c.file) +
                         ".bin --depth float --out " + path("out.exr"))
                      .status,
                  0);
        int width = 0, height = 0;
        const std::vector<float> out = readFloats("out.exr", width, height);
        float worst = 0.0f;
        for (int y = 0; y < P::height; ++y) {
            for (int x = 0; x < P::width; ++x) {
                // JPEG keeps the smooth ramps of red and green, not the noise in blue.
                const int compared = std::string(c.file) == "rgb.jpg" ? 2 : 4;
                for (int ch = 0; ch < compared; ++ch) {
                    // The panorama lens shows its surroundings mirrored left to right.
                    const float want =
                        expected[(size_t(y) * P::width + (P::width - 1 - x)) * 4 + ch];
                    const float got = out[(size_t(y) * P::width + x) * 4 + ch];
                    worst = std::max(worst, std::fabs(got - want));
                }
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST_F(RenderTest, SixteenBitPrecisionSurvivesAndUntaggedCodesAreSrgb) {
    // 1024 dark levels side by side must reach a float output as 1024 distinct values.
    std::vector<std::uint16_t> ramp(1024 * 4);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = std::uint16_t(i % 1024);
    }
    writeFile("ramp.png", 1024, 4, 1, OIIO::TypeDesc::UINT16, ramp.data(), OIIO::TypeDesc::UINT16);
    ASSERT_EQ(render("--lens environmentLense --size 1024x4 --env " + path("ramp.png") +
                     " --depth float --out " + path("ramp.exr"))
                  .status,
              0);
    int width = 0, height = 0;
    const std::vector<float> out = readFloats("ramp.exr", width, height);
    std::set<float> levels;
    for (int x = 0; x < width; ++x) {
        levels.insert(out[(size_t(1) * width + x) * 4]);
    }
    EXPECT_GE(levels.size(), 1000u);

    // Grey 0x8080 with no colour information is sRGB-encoded: it comes out as 8-bit 128, as
    // the same grey in an 8-bit file does; a file tagged linear is read as linear light.
    const std::vector<std::uint16_t> grey(64 * 32, 0x8080);
    writeFile("grey16.png", 64, 32, 1, OIIO::TypeDesc::UINT16, grey.data(), OIIO::TypeDesc::UINT16);
    writeFile("linear.png", 64, 32, 1, OIIO::TypeDesc::UINT16, grey.data(), OIIO::TypeDesc::UINT16,
              "Linear");
    ASSERT_EQ(render("--lens environmentLense --size 64x32 --env " + path("grey16.png") +
                     " --out " + path("grey.png"))
                  .status,
              0);
    ASSERT_EQ(render("--lens environmentLense --size 64x32 --env " + path("linear.png") +
                     " --depth float --out " + path("linear.exr"))
                  .status,
              0);
    EXPECT_EQ(read("grey.png").at(10, 10)[0], 128);
    EXPECT_NEAR(readFloats("linear.exr", width, height)[0], 0x8080 / 65535.0, 1e-4);
}

TEST_F(RenderTest, WritesEveryFormatAndDepthWithinItsPrecision) {
    using P = TestPanorama;
    std::vector<unsigned char> codes;
    for (int y = 0; y < P::height; ++y) {
        for (int x = 0; x < P::width; ++x) {
            for (int c = 0; c < 4; ++c) {
                codes.push_back((unsigned char)P::code(x, y, c));
            }
        }
    }
    writeFile("in.png", P::width, P::height, 4, OIIO::TypeDesc::UINT8, codes.data(),
              OIIO::TypeDesc::UINT8);
    const std::string common = "--lens environmentLense --size 64x32 --env " + path("in.png");
    ASSERT_EQ(render(common + " --depth float --out " + path("reference.exr")).status, 0);
    int width = 0, height = 0;
    const std::vector<float> reference = readFloats("reference.exr", width, height);

    struct Case {
        const char* file;
        const char* depth;
        bool srgbCodes;  // integer files: straight-alpha sRGB codes
        bool alpha;
        float tolerance;
    };
    const Case cases[] = {
        {"out8.png", "", true, true, 0.003f},     {"out16.png", "16", true, true, 0.0005f},
        {"out.jpg", "", true, false, 0.2f},       {"out8.tif", "8", true, true, 0.003f},
        {"out16.tif", "16", true, true, 0.0005f}, {"outf.tif", "float", false, true, 1e-6f},
        {"outh.exr", "", false, true, 0.002f},    {"outh2.exr", "half", false, true, 0.002f},
        {"out.hdr", "", false, false, 0.02f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string depth = *c.depth != '\0' ? std::string(" --depth ") + c.depth : "";
        ASSERT_EQ(render(common + depth + " --out " + path(c.file)).status, 0);
        const std::vector<float> out = readFloats(c.file, width, height);
        ASSERT_EQ(out.size(), reference.size());
        float worst = 0.0f;
        for (size_t i = 0; i < out.size(); i += 4) {
            const float a = reference[i + 3];
            for (int ch = 0; ch < 4; ++ch) {
                if (ch == 2 && !c.alpha && c.srgbCodes) {
                    continue;  // JPEG keeps the smooth ramps of red and green, not blue's noise
                }
                float got = out[i + ch];
                if (ch == 3) {
                    got = c.alpha ? got : a;  // formats without alpha: compare the colour only
                } else if (c.srgbCodes) {
                    got = srgbToLinear(got) * (c.alpha ? out[i + 3] : 1.0f);
                }
                worst = std::max(worst, std::fabs(got - reference[i + ch]));
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }

    // A depth the format cannot hold is an error, before anything is rendered.
    for (const char* wrong :
         {"--depth 16 --out x.jpg", "--depth 8 --out x.exr", "--depth float --out x.png",
          "--depth 12 --out x.png", "--depth 16 --out x.hdr"}) {
        SCOPED_TRACE(wrong);
        const Outcome run = render(common + " " + wrong);
        EXPECT_EQ(run.status, 2);
        // Named once, by the command line.
        EXPECT_EQ(run.errors.rfind("corvala-render: error: --depth", 0), 0u) << run.errors;
        EXPECT_EQ(run.errors.find("--depth", 30), std::string::npos) << run.errors;
    }
}

TEST_F(RenderTest, EveryFormatIsTheSameBytesWheneverItIsRendered) {
    // Rendered twice a second apart, every format is the same file: no clock time in it.
    // SOURCE_DATE_EPOCH, where set, is the time a format that keeps one carries.
    const char* const names[] = {"out.png", "out.jpg", "out.tif", "out.exr", "out.hdr"};
    for (const char* run : {"first.", "second."}) {
        for (const char* name : names) {
            ASSERT_EQ(render("--size 24x16 --out " + path(run + std::string(name))).status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    for (const char* name : names) {
        EXPECT_EQ(readText(std::string("first.") + name), readText(std::string("second.") + name))
            << name;
    }
    for (const char* name : {"dated.tif", "dated.exr"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(
            render("--size 24x16 --out " + path(name), "SOURCE_DATE_EPOCH=1700000000 ").status, 0);
        EXPECT_NE(readText(name).find("2023:11:14 22:13:20"), std::string::npos);
    }
    const Outcome bad = render("--size 24x16 --out " + path("bad.exr"), "SOURCE_DATE_EPOCH=soon ");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.errors.find("SOURCE_DATE_EPOCH: \"soon\""), std::string::npos) << bad.errors;
    EXPECT_FALSE(fs::exists(path("bad.exr")));
}

TEST_F(RenderTest, HostileInputEndsInOneLineAndStatusTwoWithoutHangingOrLeftovers) {
    // Every format, written whole and then cut at several points.
    std::vector<float> noise(64 * 32 * 3);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = float((i * 7919) % 251) / 251.0f;
    }
    std::vector<std::string> hostile;
    for (const char* name : {"n.png", "n.jpg", "n.exr", "n.hdr", "n.tif"}) {
        writeFile(name, 64, 32, 3, OIIO::TypeDesc::UINT8, noise.data(), OIIO::TypeDesc::FLOAT);
        const std::string whole = readText(name);
        for (const double fraction : {0.1, 0.5, 0.9}) {
            const std::string cut = "cut" + std::to_string(int(fraction * 100)) + "-" + name;
            writeText(cut, whole.substr(0, size_t(double(whole.size()) * fraction)));
            hostile.push_back(cut);
        }
    }
    // A Radiance file whose run-length data is all zeros, and an uncompressed one cut short.
    const std::string hdrHeader = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n";
    writeText("zeros.hdr", hdrHeader + std::string(4096, '\0'));
    writeText("runs.hdr", hdrHeader + std::string("\x02\x02\x00\x40", 4) + std::string(64, '\0'));
    writeText("flat.hdr",
              "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 4\n" + std::string(400, '\x80'));
    // Headers that claim far more than the file holds.
    writeText("huge.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 13376 +X 26752\n");
    std::string jpeg = readText("n.jpg");
    const size_t frame = jpeg.find("\xff\xc0");
    ASSERT_NE(frame, std::string::npos);
    jpeg.replace(frame + 5, 4, std::string("\x40\x00\x40\x00", 4));  // 16384 x 16384
    writeText("huge.jpg", jpeg.substr(0, 4096));
    writeText("huge.png", pngClaiming(30000, 30000));
    hostile.insert(hostile.end(),
                   {"zeros.hdr", "runs.hdr", "flat.hdr", "huge.hdr", "huge.jpg", "huge.png"});
    ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);
    fs::create_directories(folder / "folder.png");
    hostile.insert(hostile.end(), {"fifo.png", "folder.png"});

    const auto check = [&](const std::string& arguments) {
        SCOPED_TRACE(arguments);
        const Outcome run = render("--size 16x16 " + arguments + " --out " + path("out.png"));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors.rfind("corvala-render: error: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_LT(run.errors.size(), 1100u);
        for (const std::string& name : files()) {
            EXPECT_TRUE(name != "out.png" && name.find("partial") == std::string::npos)
                << "left behind: " << name;
        }
    };
    for (const std::string& name : hostile) {
        check("--env " + path(name));
    }
    check("--env /dev/zero");
    check("--declarations /dev/zero");

    // Declarations: control characters are shown escaped, a huge token is cut.
    writeText("escape.decl", "shader corvala\x1b[31m version 1\nend\n");
    writeText("long.decl", "shader " + std::string(900000, 'x') + " version one\nend\n");
    writeText("big.decl", std::string(2 << 20, '#'));
    writeText("types.decl", "shader corvala version 1\n  bool fieldOfView on\nend\n");
    for (const char* name : {"escape.decl", "long.decl", "big.decl"}) {
        check(std::string("--declarations ") + path(name));
    }
    check("--fov 90 --declarations " + path("types.decl"));
    const Outcome escaped = render("--declarations " + path("escape.decl"));
    EXPECT_EQ(escaped.errors.find('\x1b'), std::string::npos);
    EXPECT_NE(escaped.errors.find("\\x1b"), std::string::npos) << escaped.errors;

    // Numbers are decimal, finite and in range; sizes cannot overflow; names cannot be empty.
    for (const char* arguments :
         {"--samples 0x10", "--samples ''", "--samples 4096000000000000000000", "--yaw nan",
          "--pitch inf", "--fov 1e309", "--fov 90abc", "--fov ''", "--radius ' 1'",
          "--size 4294967328x32", "--size 32x", "--size 16384x16385", "--threads -1",
          "--frames 1.5", "--env ''", "--out ''", "--max-pixels 0"}) {
        check(arguments);
    }
    const Outcome octal = render("--size 8x8 --samples 010 --out " + path("octal.png"));
    EXPECT_EQ(octal.status, 0) << octal.errors;  // ten samples, not eight
}

TEST_F(RenderTest, ShadersNeverReadOutsideTheirParameterBlock) {
    // Fewer parameters declared than the fisheye reads, and none at all: the shader still gets
    // a whole, zero-padded block (the sanitizer builds would catch a read outside it).
    writeText("few.decl", "shader corvala version 1\n  float fieldOfView 180\nend\n");
    writeText("none.decl", "shader corvala version 1\nend\n");
    for (const char* name : {"few.decl", "none.decl"}) {
        SCOPED_TRACE(name);
        const Outcome run =
            render("--size 8x8 --declarations " + path(name) + " --out " + path("out.png"));
        EXPECT_EQ(run.status, 0) << run.errors;
    }
}

TEST_F(RenderTest, OutputsAppearWholeOrNotAtAllAndNeverHurtOtherFiles) {
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const std::string& name : files()) {
            if (name.find("partial") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    };
    // A write that fails (a file-size limit of 4 KiB) is an error, and leaves nothing.
    const Outcome limited = render("--size 256x256 --out " + path("big.hdr"), "ulimit -f 8; ");
    EXPECT_EQ(limited.status, 2);
    EXPECT_FALSE(fs::exists(path("big.hdr")));
    EXPECT_EQ(leftovers(), std::vector<std::string>());

    // A symbolic link where the output lands is replaced; what it points to is untouched.
    writeText("victim.txt", "precious");
    fs::create_symlink(path("victim.txt"), path("link.png"));
    ASSERT_EQ(render("--size 8x8 --out " + path("link.png")).status, 0);
    EXPECT_EQ(readText("victim.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(path("link.png")));

    // An output that is one of the inputs is refused before anything is read or written.
    writeImage("pano.png", 16, 8, [](int x, int y, unsigned char* p) {
        p[0] = p[1] = p[2] = (unsigned char)(x * 16 + y);
    });
    const std::string before = readText("pano.png");
    const Outcome same = render("--env " + path("pano.png") + " --out " + path("pano.png"));
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.errors.find("same file"), std::string::npos) << same.errors;
    EXPECT_EQ(readText("pano.png"), before);

    // A finished file reaches the disk before it takes its name (new, or replacing one), and
    // its folder after, in every format: a power cut leaves no part of a frame under a name.
    for (const char* name : {"synced.png", "synced.png", "synced.exr"}) {
        SCOPED_TRACE(name);
        const Outcome traced =
            // (The leak checker cannot run under a tracer.)
            run("ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -e "
                "trace=fsync,linkat,rename,renameat,renameat2 -o '" +
                path("trace.txt") + "' '" + binFolder() + "/corvala-render' --size 8x8 --out '" +
                path(name) + "' > /dev/null");
        ASSERT_EQ(traced.status, 0);
        std::string calls;  // the calls in order: s(ync), n(ame)
        std::istringstream trace(readText("trace.txt"));
        for (std::string line; std::getline(trace, line);) {
            if (line.find("fsync(") != std::string::npos) {
                calls += 's';
            } else if (line.find(name) != std::string::npos &&
                       line.find(" = 0") != std::string::npos) {
                calls += 'n';
            }
        }
        EXPECT_EQ(calls, "sns") << readText("trace.txt");
        fs::remove(path("trace.txt"));
    }
}

TEST_F(RenderTest, DeliveryControlsExposureBackgroundAnimatedCameraAndSequences) {
    // A uniform grey panorama, linear 0.25 (sRGB code 137), and an exposure of +1 EV doubles it.
    const std::vector<float> grey(64 * 32 * 3, 0.25f);
    writeFile("grey.exr", 64, 32, 3, OIIO::TypeDesc::HALF, grey.data(), OIIO::TypeDesc::FLOAT);
    ASSERT_EQ(render("--lens environmentLense --size 64x32 --env " + path("grey.exr") +
                     " --exposure 1 --depth float --out " + path("bright.exr"))
                  .status,
              0);
    int width = 0, height = 0;
    EXPECT_NEAR(readFloats("bright.exr", width, height)[0], 0.5f, 1e-3f);

    // A background fills what the lens leaves transparent, and only that.
    ASSERT_EQ(render("--size 32x32 --clip --env " + path("grey.exr") +
                     " --background '#ff8000' --out " + path("filled.png"))
                  .status,
              0);
    const Image filled = read("filled.png");
    EXPECT_EQ(std::vector<int>(filled.at(0, 0), filled.at(0, 0) + 4),
              (std::vector<int>{255, 128, 0, 255}));
    EXPECT_EQ(filled.at(16, 16)[0], filled.at(16, 16)[2]) << "inside: still the grey";
    EXPECT_EQ(filled.at(16, 16)[3], 255);

    // An animated camera: its last frame is the fixed render at the end value.
    ASSERT_EQ(
        render("--size 24x24 --frames 2 --yaw 0:40 --pitch -10:20 --out " + path("pan.png")).status,
        0);
    ASSERT_EQ(render("--size 24x24 --yaw 40 --pitch 20 --out " + path("end.png")).status, 0);
    EXPECT_EQ(read("pan.0002.png").rgba, read("end.png").rgba);
    EXPECT_NE(read("pan.0001.png").rgba, read("end.png").rgba);

    // A sequence: frame N reads panorama N; a missing one names itself, and the frames before
    // it stay whole.
    for (int n = 1; n <= 3; ++n) {
        const std::vector<float> level(64 * 32 * 3, 0.1f * float(n));
        writeFile("seq." + std::to_string(n) + ".exr", 64, 32, 3, OIIO::TypeDesc::FLOAT,
                  level.data(), OIIO::TypeDesc::FLOAT);
    }
    ASSERT_EQ(render("--lens environmentLense --size 64x32 --frames 3 --env " + path("seq.%d.exr") +
                     " --depth float --out " + path("seq.exr"))
                  .status,
              0);
    for (int n = 1; n <= 3; ++n) {
        EXPECT_NEAR(readFloats("seq.000" + std::to_string(n) + ".exr", width, height)[0],
                    0.1f * float(n), 1e-4f);
    }
    const Outcome missing = render("--lens environmentLense --size 64x32 --frames 4 --env " +
                                   path("seq.%d.exr") + " --out " + path("more.png"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("seq.4.exr"), std::string::npos) << missing.errors;
    EXPECT_TRUE(fs::exists(path("more.0003.png")));
    EXPECT_FALSE(fs::exists(path("more.0004.png")));
}

// A farm renders a sequence in chunks, each on its own machine, and re-queues failed ones: a
// chunk's frames are the whole run's, byte for byte, and frames already there are left alone.
TEST_F(RenderTest, ChunksOfASequenceAreTheWholeRunsFrames) {
    // Panoramas by frame number; only the chunk's are there, so only theirs may be read.
    for (int n : {1002, 1003}) {
        const std::vector<float> level(64 * 32 * 3, 0.001f * float(n - 1000));
        writeFile("pano." + std::to_string(n) + ".exr", 64, 32, 3, OIIO::TypeDesc::FLOAT,
                  level.data(), OIIO::TypeDesc::FLOAT);
    }
    const std::string animated =
        "--size 40x40 --frames 1001-1004 --yaw 0:30 --fov 120:200 "
        "--exposure 1:-1 --env " +
        path("pano.%d.exr");
    ASSERT_EQ(
        render(animated + " --chunk 1002-1003 --depth float --out " + path("chunk.exr")).status, 0);
    EXPECT_FALSE(fs::exists(path("chunk.1001.exr")));
    EXPECT_FALSE(fs::exists(path("chunk.1004.exr")));
    // The whole run, on a uniform panorama of the same level per frame: the exposure and the
    // lens's animation land on the same frames.
    for (int n = 1001; n <= 1004; ++n) {
        fs::copy_file(path(n <= 1002 ? "pano.1002.exr" : "pano.1003.exr"),
                      path("whole." + std::to_string(n) + ".exr"));
    }
    ASSERT_EQ(render("--size 40x40 --frames 1001-1004 --yaw 0:30 --fov 120:200 --exposure 1:-1 "
                     "--depth float --env " +
                     path("whole.%d.exr") + " --out " + path("all.exr"))
                  .status,
              0);
    for (const char* frame : {"1002", "1003"}) {
        int width = 0, height = 0;
        EXPECT_TRUE(readFloats(std::string("chunk.") + frame + ".exr", width, height) ==
                    readFloats(std::string("all.") + frame + ".exr", width, height))
            << frame;
    }

    // Skipping: a whole frame already there is left as it is, the rest rendered; a frame cut
    // short (empty, its end marker or half of it missing) or of another size is rendered
    // again, in every format.
    struct Format {
        const char* extension;
        size_t (*cutTo)(size_t size);
    };
    const Format formats[] = {
        {"png", [](size_t size) { return size - 6; }},
        {"jpg", [](size_t size) { return size - 2; }},
        {"exr", [](size_t size) { return size / 2; }},
        {"tif", [](size_t size) { return size / 2; }},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.extension);
        const std::string ext = format.extension;
        const std::string sequence = "--size 40x40 --frames 4 --yaw 0:30 ";
        ASSERT_EQ(render(sequence + "--out " + path("seq." + ext)).status, 0);
        ASSERT_EQ(render("--size 40x32 --out " + path("small." + ext)).status, 0);
        fs::copy_file(path("seq.0001." + ext), path("skip.0001." + ext));
        const auto kept = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(path("skip.0001." + ext), kept);
        writeText("skip.0002." + ext, "");
        const std::string whole = readText("seq.0003." + ext);
        writeText("skip.0003." + ext, whole.substr(0, format.cutTo(whole.size())));
        fs::copy_file(path("small." + ext), path("skip.0004." + ext));
        const Outcome skipping = run("exec '" + binFolder() + "/corvala-render' " + sequence +
                                     "--skip-existing --out '" + path("skip." + ext) + "' > '" +
                                     path("summary.txt") + "'");
        ASSERT_EQ(skipping.status, 0);
        for (const char* frame : {"0001", "0002", "0003", "0004"}) {
            EXPECT_EQ(readText("skip." + (frame + ("." + ext))),
                      readText("seq." + (frame + ("." + ext))))
                << frame;
        }
        EXPECT_EQ(fs::last_write_time(path("skip.0001." + ext)), kept);
        EXPECT_NE(readText("summary.txt")
                      .find("3 frames, 1 already there, 3 found broken and rendered again"),
                  std::string::npos)
            << readText("summary.txt");
    }

    const std::pair<const char*, const char*> refused[] = {
        {"--frames 5 --chunk 6-7", "--chunk: 6-7 is not within the frames 1-5"},
        {"--frames 10-20 --chunk 5", "--chunk: 5 is not within the frames 10-20"},
        {"--frames 5-3", "--frames: \"5-3\" ends before it starts"},
        {"--frames 1-x", "--frames last frame: \"x\" is not a decimal integer"},
        {"--frames 0", "--frames: 0 is out of range"},
        {"--frames -5", "--frames: \"-5\" has a negative frame number"},
        {"--frames -5-3", "--frames: \"-5-3\" has a negative frame number"},
        {"--frames 1-2000000", "--frames: 2000000 frames; one run renders at most 1000000"},
    };
    for (const auto& [arguments, message] : refused) {
        const Outcome run =
            render(std::string("--size 8x8 ") + arguments + " --out " + path("r.png"));
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.errors.find(message), std::string::npos) << run.errors;
    }
}

// A view that does not change is asked of the lens once, where each sample reads in the source
// found once, and every frame rendered from them: byte for byte what asking the lens at every
// sample of every frame gives, on a sequence whose panorama changes (in size too), for every
// way a lens can treat a sample. Lenses that do
// more than weigh what they trace (tint it, trace twice) are asked at every frame.
TEST_F(RenderTest, AStillViewRendersAsAskingTheLensEveryFrame) {
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(
            render("--lens environmentLense --size 128x64 --depth float --yaw " +
                   std::to_string(40 * n) + " --out " + path("pano." + std::to_string(n) + ".exr"))
                .status,
            0);
        // (The second of these is smaller: where its samples read is found again.)
        ASSERT_EQ(
            render("--lens environmentLense --depth float --size " +
                   std::string(n == 2 ? "64x32" : "128x64") + " --yaw " + std::to_string(25 * n) +
                   " --out " + path("sized." + std::to_string(n) + ".exr"))
                .status,
            0);
    }
    writeText("test.decl", "shader tinted version 1\nend\nshader mirrored version 1\nend\n");
    const std::string testLenses = " --library " + binFolder() + "/corvala_testlenses.so" +
                                   " --declarations " + path("test.decl");
    const std::string panoramas = " --env " + path("pano.%d.exr");
    const std::string cases[] = {
        panoramas + " --fov 200 --fade-circle --fade-frame --fade-width 0.3",  // weights, black
        panoramas + " --samples 4 --fov 180 --pitch 90 --radius 1.3",
        panoramas + " --filter bilinear --fov 120 --roll 30",
        panoramas + " --lens environmentLense",
        " --env " + path("sized.%d.exr") + " --fov 180 --pitch 90",
        panoramas + " --env-longitudes -100,80 --fov 170 --yaw 20",  // edges, outside
        " --fov 150",                                                // the built-in scene
        panoramas + testLenses + " --lens tinted",
        panoramas + testLenses + " --lens mirrored",
    };
    int width = 0, height = 0;
    for (const std::string& view : cases) {
        SCOPED_TRACE(view);
        for (const char* cache : {"", " --no-view-cache"}) {
            const Outcome run = render("--size 48x40 --frames 3 --depth float" + view + cache +
                                       " --out " + path(*cache ? "asked.exr" : "still.exr"));
            ASSERT_EQ(run.status, 0) << run.errors;
        }
        for (const char* frame : {".0001.exr", ".0002.exr", ".0003.exr"}) {
            EXPECT_TRUE(readFloats(std::string("still") + frame, width, height) ==
                        readFloats(std::string("asked") + frame, width, height))
                << frame;
        }
    }
    // The frames follow the panoramas.
    EXPECT_FALSE(readFloats("still.0001.exr", width, height) ==
                 readFloats("still.0003.exr", width, height));
    // One frame filtered at one sample is asked once too (its footprints want every pixel's
    // ray), with the same bytes.
    for (const char* cache : {"", " --no-view-cache"}) {
        const Outcome run = render("--size 48x40 --depth float --fov 200 --fade-circle --env " +
                                   path("pano.2.exr") + cache + " --out " +
                                   path(*cache ? "asked.exr" : "still.exr"));
        ASSERT_EQ(run.status, 0) << run.errors;
    }
    EXPECT_TRUE(readFloats("still.exr", width, height) == readFloats("asked.exr", width, height));
}

TEST_F(RenderTest, SwitchesTakeABareFormAndAnimationNeedsFrames) {
    struct Case {
        const char* arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"--clip", 0, ""},
        {"--clip off --fade-frame", 0, ""},
        {"--fade-circle on --clip", 0, ""},
        {"--fov 90:180", 2, "--fov animates from one value to another, but --frames is one frame"},
        {"--yaw 0:10", 2, "--yaw animates"},
        {"--exposure 0:1", 2, "--exposure animates"},
        {"--param fadeWidth=0.1:0.2", 2,
         "--param fadeWidth animates from one value to another, but --frames is one frame"},
        {"--param clipCircle=maybe", 2, "--param clipCircle: \"maybe\" is not on or off"},
        {"--param fieldOfView=wide", 2, "--param fieldOfView: \"wide\" is not a finite"},
        {"--param zoom=2", 2, "--param zoom does not apply to the lens \"corvala\""},
        {"--param fieldOfView", 2, "--param: \"fieldOfView\" is not NAME=VALUE"},
        {"--background red", 2, "--background"},
        {"--background '#12345'", 2, "--background"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome run =
            render(std::string("--size 8x8 ") + c.arguments + " --out " + path("out.png"));
        EXPECT_EQ(run.status, c.status) << run.errors;
        if (c.status == 0) {
            EXPECT_EQ(run.errors, "");
        } else {
            EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        }
    }
    // The bare switch is the switch turned on.
    ASSERT_EQ(render("--size 16x16 --clip --out " + path("bare.png")).status, 0);
    ASSERT_EQ(render("--size 16x16 --clip on --out " + path("on.png")).status, 0);
    ASSERT_EQ(render("--size 16x16 --clip off --out " + path("off.png")).status, 0);
    EXPECT_EQ(read("bare.png").rgba, read("on.png").rgba);
    EXPECT_NE(read("bare.png").rgba, read("off.png").rgba);
    // Any declared parameter by its declared name, as its own option sets it.
    ASSERT_EQ(render("--size 16x16 --fov 230 --fade-circle --out " + path("named.png")).status, 0);
    ASSERT_EQ(render("--size 16x16 --param fieldOfView=230 --param fadeCircle=on --out " +
                     path("declared.png"))
                  .status,
              0);
    EXPECT_EQ(read("named.png").rgba, read("declared.png").rgba);
    EXPECT_NE(read("named.png").rgba, read("off.png").rgba);
}

}  // namespace
