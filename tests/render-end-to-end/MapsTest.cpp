// A view's maps into its source, as compositors and ffmpeg take them: each applied by its own
// tool (ffmpeg's remap filter, a bilinear sampler written here) gives the view the renderer
// renders with one bilinear tap.
#include <cmath>

#include "tests/render-end-to-end/RenderFixture.h"

namespace corvala_test {
namespace {

class MapsTest : public RenderTest {
  protected:
    void SetUp() override {
        RenderTest::SetUp();
        ASSERT_EQ(run("ffmpeg -version > /dev/null 2>&1").status, 0);
        // A panorama with detail everywhere: ffmpeg's test pattern.
        ASSERT_EQ(run("cd '" + folder.string() +
                      "' && ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=s=512x256 "
                      "-frames:v 1 pano.png")
                      .status,
                  0);
    }

    static double psnr(const std::vector<float>& a, const std::vector<float>& b) {
        double squares = 0.0;
        size_t count = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (i % 4 != 3) {
                squares += (a[i] - b[i]) * (a[i] - b[i]);
                ++count;
            }
        }
        return 10.0 * std::log10(double(count) / std::max(squares, 1e-12));
    }
};

TEST_F(MapsTest, EachMapAppliedByItsOwnToolGivesTheView) {
    const std::string view = " --pitch 30 --fov 180 --size 128x128 --background '#000000'";
    const Outcome rendered =
        render("--env " + path("pano.png") + view + " --filter bilinear --out " + path("ours.png") +
               " --export-stmap " + path("st.exr") + " --export-remap " + path("x.pgm") + "," +
               path("y.pgm") + " --export-map-pixels " + path("px.exr"));
    ASSERT_EQ(rendered.status, 0) << rendered.errors;
    int width = 0, height = 0;
    const std::vector<float> ours = readFloats("ours.png", width, height);

    // ffmpeg's remap, nearest pixel by the PGMs (black where they say none).
    ASSERT_EQ(run("cd '" + folder.string() +
                  "' && ffmpeg -nostdin -y -loglevel error -i pano.png -i x.pgm -i y.pgm "
                  "-lavfi '[0:v][1:v][2:v]remap,format=rgb24' -frames:v 1 remapped.png")
                  .status,
              0);
    EXPECT_GT(psnr(ours, readFloats("remapped.png", width, height)), 28.0);

    // The STMap through a bilinear sampler in linear light, as the renderer's one tap reads:
    // s, t from the bottom-left corner, the identity at pixel centres.
    int sourceWidth = 0, sourceHeight = 0;
    const std::vector<float> pano = readFloats("pano.png", sourceWidth, sourceHeight);
    const std::vector<float> stmap = readFloats("st.exr", width, height);
    const auto linear = [](float code) {
        return code <= 0.04045f ? code / 12.92f : std::pow((code + 0.055f) / 1.055f, 2.4f);
    };
    std::vector<float> sampled(stmap.size(), 0.0f);
    for (size_t i = 0; i < stmap.size(); i += 4) {
        if (stmap[i + 3] <= 0.0f) {
            continue;
        }
        const double x = stmap[i] * sourceWidth - 0.5,
                     y = (1.0 - stmap[i + 1]) * sourceHeight - 0.5;
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        for (int c = 0; c < 3; ++c) {
            double value = 0.0;
            for (int k = 0; k < 4; ++k) {
                // (Round the panorama's seam; clamped at its poles.)
                const int px = ((x0 + (k & 1)) % sourceWidth + sourceWidth) % sourceWidth;
                const int py = std::clamp(y0 + (k >> 1), 0, sourceHeight - 1);
                const double weight = ((k & 1) ? fx : 1 - fx) * ((k >> 1) ? fy : 1 - fy);
                value += weight * linear(pano[(size_t(py) * sourceWidth + px) * 4 + c]);
            }
            sampled[i + c] = value <= 0.0031308 ? float(value * 12.92)
                                                : float(1.055 * std::pow(value, 1 / 2.4) - 0.055);
        }
    }
    EXPECT_GT(psnr(ours, sampled), 55.0);

    // The pixel map is the same positions, OpenCV's way; both are 32-bit float.
    const std::vector<float> pixels = readFloats("px.exr", width, height);
    for (size_t i = 0; i < pixels.size(); i += 4 * 97) {
        if (stmap[i + 3] > 0.0f) {
            EXPECT_NEAR(pixels[i], stmap[i] * sourceWidth - 0.5, 1e-3);
            EXPECT_NEAR(pixels[i + 1], (1.0 - stmap[i + 1]) * sourceHeight - 0.5, 1e-3);
        }
    }
    for (const char* name : {"st.exr", "px.exr"}) {
        auto input = OIIO::ImageInput::open(path(name));
        ASSERT_TRUE(input);
        EXPECT_EQ(input->spec().format, OIIO::TypeDesc::FLOAT) << name;
    }
}

// An animated view writes a map per frame, numbered as the frames are; a still view one.
TEST_F(MapsTest, AnAnimatedViewWritesAMapPerFrame) {
    ASSERT_EQ(render("--env " + path("pano.png") + " --frames 1-3 --yaw 0:60 --size 32x32" +
                     " --out " + path("dome.png") + " --export-stmap " + path("st.exr"))
                  .status,
              0);
    EXPECT_TRUE(fs::exists(path("st.0001.exr")));
    EXPECT_TRUE(fs::exists(path("st.0003.exr")));
    EXPECT_FALSE(readText("st.0001.exr") == readText("st.0003.exr"));
    ASSERT_EQ(render("--env " + path("pano.png") + " --frames 1-3 --size 32x32 --out " +
                     path("still.png") + " --export-stmap " + path("one.exr"))
                  .status,
              0);
    EXPECT_TRUE(fs::exists(path("one.exr")));
    EXPECT_FALSE(fs::exists(path("one.0001.exr")));
}

TEST_F(MapsTest, MapsThatCannotBeMadeAreRefusedWithOneLine) {
    const struct {
        const char* arguments;
        const char* error;
    } cases[] = {
        {"--export-stmap map.exr", "--export-*: a map is of an --env source, and there is none"},
        {"--env pano.png --export-stmap map.tif", "--export-stmap: \"map.tif\" is not a .exr file"},
        {"--env pano.png --export-remap x.pgm", "--export-remap: \"x.pgm\" is not two .pgm files"},
        {"--env 'face-{face}.png' --env-projection cube --export-map-pixels map.exr",
         "a map addresses one image, and the cube is six files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome =
            render(std::string(c.arguments) + " --out out.png", "cd '" + folder.string() + "' && ");
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
        EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

}  // namespace
}  // namespace corvala_test
