// Sources other than a whole equirectangular panorama, end to end: fisheyes and dual fisheyes
// made by the library's own lens read back as the view they came from, cube maps as ffmpeg's
// v360 writes them, faces by a table of labels, and a uniform source staying uniform up to
// every rim and across every edge.
#include <array>
#include <string>
#include <vector>

#include "tests/render-end-to-end/RenderFixture.h"

namespace corvala_test {
namespace {

class SourcesTest : public RenderTest {
  protected:
    // The built-in scene as a float panorama: the source every round trip starts from.
    void renderPanorama() {
        ASSERT_EQ(render("--lens environmentLense --size 1024x512 --depth float --out " +
                         path("pano.exr"))
                      .status,
                  0);
    }
    std::vector<float> floats(const std::string& name) {
        int w = 0, h = 0;
        return readFloats(name, w, h);
    }
};

TEST_F(SourcesTest, FisheyesTheLensRenderedReadBackAsTheViewTheyCameFrom) {
    renderPanorama();
    // A 200-degree dome master (looking up), read back turned up as it was filmed, into a
    // 160-degree dome: the same picture as the dome made from the panorama.
    ASSERT_EQ(render("--env " + path("pano.exr") + " --fov 200 --pitch 90 --size 512x512 " +
                     "--depth float --out " + path("fisheye.exr"))
                  .status,
              0);
    const std::string dome = " --fov 160 --pitch 90 --size 128x128 --depth float --out ";
    ASSERT_EQ(render("--env " + path("pano.exr") + dome + path("direct.exr")).status, 0);
    const std::string fisheye = "--env " + path("fisheye.exr") + " --env-projection fisheye ";
    ASSERT_EQ(render(fisheye + "--env-fov 200 --env-pitch 90" + dome + path("back.exr")).status, 0);
    EXPECT_GE(psnrOver(floats("direct.exr"), floats("back.exr")), 45.0);
    // (Read as another field of view, it is not.)
    ASSERT_EQ(render(fisheye + "--env-fov 195 --env-pitch 90" + dome + path("wrong.exr")).status,
              0);
    EXPECT_LT(psnrOver(floats("direct.exr"), floats("wrong.exr")), 43.0);

    // Two 190-degree fisheyes, front and back, side by side: read as a dual fisheye, the
    // panorama they came from, and as close to it where the lenses overlap as anywhere else:
    // no seam, no doubled band, no gap.
    const int side = 384;
    const std::string lens = " --fov 190 --size " + std::to_string(side) + "x" +
                             std::to_string(side) + " --depth float --env " + path("pano.exr");
    ASSERT_EQ(render("--out " + path("front.exr") + lens).status, 0);
    ASSERT_EQ(render("--yaw 180 --out " + path("back.exr") + lens).status, 0);
    const std::vector<float> front = floats("front.exr"), back = floats("back.exr");
    std::vector<float> dual(size_t(2 * side) * side * 4);
    for (int y = 0; y < side; ++y) {
        std::copy_n(&front[size_t(y) * side * 4], side * 4, &dual[size_t(y) * 2 * side * 4]);
        std::copy_n(&back[size_t(y) * side * 4], side * 4, &dual[(size_t(y) * 2 + 1) * side * 4]);
    }
    writeFile("dual.exr", 2 * side, side, 4, OIIO::TypeDesc::FLOAT, dual.data(),
              OIIO::TypeDesc::FLOAT);
    const std::string panorama = " --lens environmentLense --size 256x128 --depth float --out ";
    ASSERT_EQ(render("--env " + path("pano.exr") + panorama + path("direct.exr")).status, 0);
    ASSERT_EQ(render("--env " + path("dual.exr") + " --env-projection dual-fisheye" + panorama +
                     path("joined.exr"))
                  .status,
              0);
    // The front lens alone, which sees all of the overlap too.
    ASSERT_EQ(render("--env " + path("front.exr") + " --env-projection fisheye --env-fov 190" +
                     panorama + path("alone.exr"))
                  .status,
              0);
    const std::vector<float> direct = floats("direct.exr"), joined = floats("joined.exr"),
                             alone = floats("alone.exr");
    // The overlap: 85 to 95 degrees from the front lens's axis.
    std::vector<float> directBand, joinedBand, aloneBand;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 256; ++x) {
            const double longitude = (0.5 - (x + 0.5) / 256) * 2.0 * M_PI;
            const double latitude = (0.5 - (y + 0.5) / 128) * M_PI;
            const double fromFront =
                std::acos(std::cos(latitude) * std::cos(longitude)) * 180.0 / M_PI;
            if (fromFront >= 85.0 && fromFront <= 95.0) {
                const size_t i = (size_t(y) * 256 + x) * 4;
                directBand.insert(directBand.end(), &direct[i], &direct[i + 4]);
                joinedBand.insert(joinedBand.end(), &joined[i], &joined[i + 4]);
                aloneBand.insert(aloneBand.end(), &alone[i], &alone[i + 4]);
            }
        }
    }
    EXPECT_GE(psnrOver(direct, joined), 38.5);
    EXPECT_GE(psnrOver(directBand, joinedBand), psnrOver(directBand, aloneBand) - 0.5);
}

// Colour a linear function of direction: smooth all round, so any face read turned, swapped
// or from the wrong side of an edge shows.
void smoothColour(double x, double y, double z, float* rgb) {
    rgb[0] = float(0.5 + 0.4 * x);
    rgb[1] = float(0.5 + 0.4 * y);
    rgb[2] = float(0.5 - 0.4 * z);
}

TEST_F(SourcesTest, CubeMapsWrittenByV360ReadBackAsTheViewTheyCameFrom) {
    const int width = 512, height = 256;
    std::vector<std::uint16_t> smooth(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double longitude = ((x + 0.5) / width - 0.5) * 2.0 * M_PI;
            const double latitude = (0.5 - (y + 0.5) / height) * M_PI;
            float rgb[3];
            smoothColour(std::cos(latitude) * std::sin(longitude), std::sin(latitude),
                         -std::cos(latitude) * std::cos(longitude), rgb);
            for (int c = 0; c < 3; ++c) {
                const float encoded = rgb[c] <= 0.0031308f
                                          ? rgb[c] * 12.92f
                                          : 1.055f * std::pow(rgb[c], 1.0f / 2.4f) - 0.055f;
                smooth[(size_t(y) * width + x) * 3 + c] =
                    std::uint16_t(std::lround(encoded * 65535));
            }
        }
    }
    // (sRGB codes, as ffmpeg keeps them and the renderer reads an untagged PNG.)
    writeFile("smooth.png", width, height, 3, OIIO::TypeDesc::UINT16, smooth.data(),
              OIIO::TypeDesc::UINT16);
    struct Layout {
        const char* v360;  // ffmpeg's output options
        int width, height;
        const char* ours;  // what the renderer is told
    };
    const Layout layouts[] = {
        {"c3x2", 384, 256, " --env-projection cube"},
        {"c6x1", 768, 128, " --env-projection cube"},
        {"c1x6", 128, 768, " --env-projection cube"},
        {"c3x2:out_forder=bfdulr:out_frot=012301", 384, 256,
         " --env-projection cube --env-faces bfdulr --env-face-turns 012301"},
        // Equi-angular faces, three across and two down within v360's border.
        {"eac", 388, 264, " --env-projection eac"},
    };
    // (ffmpeg writes the cube maps; scripts/install-deps.sh test installs it.)
    ASSERT_EQ(run("ffmpeg -version > /dev/null 2>&1").status, 0)
        << "ffmpeg is missing: this test compares with the cube maps its v360 filter writes";
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.v360);
        const Outcome made = run(
            "ffmpeg -nostdin -y -loglevel error -i '" + path("smooth.png") +
            "' -vf v360=input=e:output=" + layout.v360 + ":w=" + std::to_string(layout.width) +
            ":h=" + std::to_string(layout.height) + " -pix_fmt rgb48be '" + path("cube.png") + "'");
        ASSERT_EQ(made.status, 0) << "ffmpeg";
        // A panorama eight times smaller than the faces: footprints reach across face edges.
        ASSERT_EQ(
            render("--env " + path("cube.png") + layout.ours +
                   " --lens environmentLense --size 64x32 --depth float --out " + path("back.exr"))
                .status,
            0);
        int w = 0, h = 0;
        const std::vector<float> back = readFloats("back.exr", w, h);
        float worst = 0.0f;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The panorama lens's picture, as it shows it: mirrored.
                const double longitude = (0.5 - (x + 0.5) / w) * 2.0 * M_PI;
                const double latitude = (0.5 - (y + 0.5) / h) * M_PI;
                float rgb[3];
                smoothColour(std::cos(latitude) * std::sin(longitude), std::sin(latitude),
                             -std::cos(latitude) * std::cos(longitude), rgb);
                for (int c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::fabs(back[(size_t(y) * w + x) * 4 + c] - rgb[c]));
                }
            }
        }
        // (A footprint that stopped at a face's edge instead of reading on into the next face
        // is off by 0.007 here.)
        EXPECT_LE(worst, 0.004f);
    }
}

// Six faces in solid colours, each with its top-left quarter (as the face is seen, a < 0 and
// b < 0) at half strength, so that a face read turned or mirrored shows.
constexpr float faceColours[6][3] = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.1f}, {0.1f, 0.1f, 0.8f},
                                     {0.8f, 0.8f, 0.1f}, {0.8f, 0.1f, 0.8f}, {0.1f, 0.8f, 0.8f}};

TEST_F(SourcesTest, CubeFacesLandWhereTheLabelsSay) {
    const int side = 32;
    // Face f as stored turned clockwise by turns quarter turns, into rgb (8-bit codes).
    const auto paintFace = [&](int face, int turns, int x, int y, unsigned char* rgb) {
        double a = (x + 0.5) / side * 2.0 - 1.0, b = (y + 0.5) / side * 2.0 - 1.0;
        for (int t = 0; t < turns; ++t) {
            const double stored = a;
            a = b;
            b = -stored;
        }
        const float scale = a < 0.0 && b < 0.0 ? 0.5f : 1.0f;
        for (int c = 0; c < 3; ++c) {
            rgb[c] = (unsigned char)std::lround(faceColours[face][c] * scale * 255.0f);
        }
    };
    // The same faces three ways: a 3x2 strip in v360's order, a 1x6 strip in another order and
    // turned, and six files.
    writeImage("strip.png", 3 * side, 2 * side, [&](int x, int y, unsigned char* rgb) {
        paintFace((y / side) * 3 + x / side, 0, x % side, y % side, rgb);
    });
    const char* order = "bfdulr";
    const int turns[6] = {0, 1, 2, 3, 0, 1};
    writeImage("column.png", side, 6 * side, [&](int x, int y, unsigned char* rgb) {
        const int place = y / side;
        const int face = int(std::string("rludfb").find(order[place]));
        paintFace(face, turns[place], x, y % side, rgb);
    });
    const char* names[6] = {"px", "nx", "py", "ny", "nz", "pz"};
    for (int face = 0; face < 6; ++face) {
        writeImage(std::string("sky_") + names[face] + ".png", side, side,
                   [&](int x, int y, unsigned char* rgb) { paintFace(face, 0, x, y, rgb); });
    }
    const std::string sources[] = {
        path("strip.png"),
        path("column.png") + " --env-faces bfdulr --env-face-turns 012301",
        path("sky_{face}.png") + " --env-face-names px,nx,py,ny,nz,pz",
    };
    // Directions by yaw and pitch, mid-way into a face's quarter: the face there, and whether
    // that is its top-left quarter.
    struct Label {
        double yaw, pitch;
        int face;  // right, left, up, down, front, back
        bool topLeft;
    };
    const Label labels[] = {
        {67.5, 22.5, 0, true},    {112.5, -22.5, 0, false}, {-112.5, 22.5, 1, true},
        {-67.5, -22.5, 1, false}, {-137.5, 67.5, 2, true},  {42.5, 67.5, 2, false},
        {-47.5, -67.5, 3, true},  {137.5, -67.5, 3, false}, {-22.5, 22.5, 4, true},
        {22.5, -22.5, 4, false},  {157.5, 22.5, 5, true},   {-157.5, -22.5, 5, false},
    };
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // A panorama of 5-degree pixels, as the panorama lens shows it (mirrored).
        ASSERT_EQ(render("--env " + source + " --env-projection cube --lens environmentLense " +
                         "--size 72x36 --out " + path("view.png"))
                      .status,
                  0);
        const Image view = read("view.png");
        for (const Label& label : labels) {
            SCOPED_TRACE(testing::Message() << "yaw " << label.yaw << ", pitch " << label.pitch);
            const int x = int(std::floor((0.5 - label.yaw / 360.0) * 72));
            const int y = int(std::floor((0.5 - label.pitch / 180.0) * 36));
            const float scale = label.topLeft ? 0.5f : 1.0f;
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(view.at(x, y)[c], faceColours[label.face][c] * scale * 255.0f, 2.0);
            }
        }
    }
}

TEST_F(SourcesTest, AUniformSourceStaysUniformUpToEveryRimAndAcrossEveryEdge) {
    // Grey 0.5 (linear) wherever the source saw, opaque black where a camera's sensor has
    // nothing: outside the circles. Footprints many source pixels wide, at the rims and across
    // cube edges, must read grey where the source saw and nothing where it did not.
    const float grey = 0.5f;
    const auto inCircle = [](double x, double y, double cx, double cy, double r) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    const auto write = [&](const std::string& name, int width, int height, auto seen) {
        std::vector<float> rgb(size_t(width) * height * 3, 0.0f);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (seen(x + 0.5, y + 0.5)) {
                    std::fill_n(&rgb[(size_t(y) * width + x) * 3], 3, grey);
                }
            }
        }
        writeFile(name, width, height, 3, OIIO::TypeDesc::HALF, rgb.data(), OIIO::TypeDesc::FLOAT);
    };
    write("fisheye.exr", 256, 256,
          [&](double x, double y) { return inCircle(x, y, 128, 128, 128); });
    write("dual.exr", 512, 256, [&](double x, double y) {
        return inCircle(x, y, 128, 128, 128) || inCircle(x, y, 384, 128, 128);
    });
    write("strip.exr", 192, 128, [](double, double) { return true; });
    write("half.exr", 256, 256, [](double, double) { return true; });

    struct Case {
        const char* source;
        const char* view;
        bool whole;  // the source sees every direction of the view
    };
    const Case cases[] = {
        // A dome of a 180-degree fisheye, eight times smaller: the rim is the dome's rim.
        {"fisheye.exr --env-projection fisheye", "--fov 180 --size 32x32", true},
        // A wider dome: past the fisheye's rim, nothing.
        {"fisheye.exr --env-projection fisheye", "--fov 240 --size 32x32", false},
        {"fisheye.exr --env-projection fisheye --env-lens equisolid --env-fov 200",
         "--fov 220 --size 32x32", false},
        {"dual.exr --env-projection dual-fisheye", "--lens environmentLense --size 64x32", true},
        {"strip.exr --env-projection cube", "--lens environmentLense --size 32x16", true},
        {"strip.exr --env-projection cube", "--fov 180 --pitch 45 --yaw 45 --size 16x16", true},
        {"half.exr --env-longitudes -90,90 --env-latitudes -90,90",
         "--lens environmentLense --size 64x32", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " into " + c.view);
        ASSERT_EQ(render("--env " + path(c.source) + " " + c.view + " --depth float --out " +
                         path("out.exr"))
                      .status,
                  0);
        int w = 0, h = 0;
        const std::vector<float> out = readFloats("out.exr", w, h);
        int opaque = 0, empty = 0;
        for (size_t i = 0; i < out.size(); i += 4) {
            const float alpha = out[i + 3];
            // Straight colour: grey wherever anything is, however little.
            for (int k = 0; k < 3 && alpha > 0.0f; ++k) {
                ASSERT_NEAR(out[i + k] / alpha, grey, 2e-3) << "pixel " << i / 4;
            }
            opaque += alpha > 0.999f;
            empty += alpha == 0.0f;
        }
        const int inside = int(std::lround(M_PI * w * h / 4.0));  // of the lens's circle
        const bool circle = std::string(c.view).find("--fov") != std::string::npos;
        if (c.whole) {
            EXPECT_GE(opaque, circle ? inside - 2 * w : w * h);
        } else {
            EXPECT_GT(opaque, w * h / 8);
            EXPECT_GT(empty, w * h / 8);
        }
    }
}

TEST_F(SourcesTest, ASequenceOfCubeMapsRendersAsEachOfItsFramesAlone) {
    // Two frames of a cube strip, read one ahead of the other while the first renders, with an
    // animated exposure and a background where the lens leaves transparency: each frame as
    // its file rendered on its own.
    for (int frame = 1; frame <= 2; ++frame) {
        writeImage("cube." + std::to_string(frame) + ".png", 48, 32,
                   [&](int x, int y, unsigned char* rgb) {
                       rgb[0] = (unsigned char)(x * 5 + frame * 40);
                       rgb[1] = (unsigned char)(y * 7);
                       rgb[2] = (unsigned char)((x ^ y) * 3 * frame);
                   });
    }
    const std::string view =
        " --env-projection cube --fov 200 --clip --background '#203040' --size 32x32 --threads 2";
    ASSERT_EQ(render("--env " + path("cube.%d.png") + view + " --frames 2 --exposure 0:1 --out " +
                     path("seq.png"))
                  .status,
              0);
    for (int frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(render("--env " + path("cube." + std::to_string(frame) + ".png") + view +
                         " --exposure " + std::to_string(frame - 1) + " --out " + path("one.png"))
                      .status,
                  0);
        EXPECT_EQ(read("seq.000" + std::to_string(frame) + ".png").rgba, read("one.png").rgba);
    }
}

TEST_F(SourcesTest, EveryShapeOfSourceRendersTheSameOnAnyThreadCountInASequenceAndAChunk) {
    // One pixel tall or wide, odd sides, in every projection: each frame of a sequence of three
    // identical files (read ahead of each other) and a chunk of one equals the single file
    // rendered on 1, 2 and 7 threads.
    struct Shape {
        const char* name;
        int width, height;
        const char* options;
    };
    const Shape shapes[] = {
        {"a panorama one pixel tall", 256, 1, ""},
        {"a panorama two pixels wide", 2, 33, ""},
        {"an odd panorama", 101, 37, ""},
        {"a fisheye one pixel tall", 256, 1, "--env-projection fisheye --env-fov 360"},
        {"an odd dual fisheye", 99, 31, "--env-projection dual-fisheye"},
        {"a cube strip one pixel tall", 6, 1, "--env-projection cube"},
        {"a band of latitudes one pixel tall", 256, 1, "--env-latitudes -1,1"},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (int frame = 1; frame <= 3; ++frame) {
            writeImage("src." + std::to_string(frame) + ".png", shape.width, shape.height,
                       [](int x, int y, unsigned char* rgb) {
                           rgb[0] = (unsigned char)(x * 37 + y * 11);
                           rgb[1] = (unsigned char)(x * 5 ^ y * 91);
                           rgb[2] = (unsigned char)((x + y) % 7 * 40);
                       });
        }
        const std::string view = std::string(" --size 48x48 --fov 220 ") + shape.options;
        std::vector<unsigned char> reference;
        for (const int threads : {1, 2, 7}) {
            const std::string out = "one." + std::to_string(threads) + ".png";
            const Outcome one = render("--env " + path("src.1.png") + view + " --threads " +
                                       std::to_string(threads) + " --out " + path(out));
            ASSERT_EQ(one.status, 0) << one.errors;
            if (threads == 1) {
                reference = read(out).rgba;
            } else {
                EXPECT_EQ(read(out).rgba, reference) << threads << " threads";
            }
        }
        ASSERT_EQ(render("--env " + path("src.%d.png") + view + " --frames 3 --threads 2 --out " +
                         path("seq.png"))
                      .status,
                  0);
        ASSERT_EQ(render("--env " + path("src.%d.png") + view +
                         " --frames 3 --chunk 2-2 --threads 7 --out " + path("chunk.png"))
                      .status,
                  0);
        for (const char* name :
             {"seq.0001.png", "seq.0002.png", "seq.0003.png", "chunk.0002.png"}) {
            EXPECT_EQ(read(name).rgba, reference) << name;
        }
        for (const std::string& name : files()) {
            fs::remove(path(name));
        }
    }
}

}  // namespace
}  // namespace corvala_test
