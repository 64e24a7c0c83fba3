// The source layer reached directly: the pyramid's box filter, and a uniform source looked up
// through every projection and both filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "render/base/ThreadPool.h"
#include "render/image/ImageFiles.h"
#include "render/source/Pyramid.h"
#include "render/source/Source.h"

namespace {

using namespace render;
namespace fs = std::filesystem;

Image floatImage(int width, int height, float (*value)(int x, int y)) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    image.storage = Image::Storage::Floats;
    image.floats.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float* p = &image.floats[(size_t(y) * width + x) * 4];
            p[0] = p[1] = p[2] = value(x, y);
            p[3] = 1.0f;
        }
    }
    return image;
}

// Each pixel of a level is the mean of the area it covers, shares of pixels included when a
// side is odd; and no level gains or loses light.
TEST(Pyramid, EachPixelIsTheMeanOfTheAreaItCovers) {
    ThreadPool pool(2);
    const Image image = floatImage(5, 3, [](int x, int) { return float(x); });
    Tile tile;
    tile.width = 5;
    tile.height = 3;
    Pyramid pyramid;
    completePyramid(image, tile, pyramid, pool);
    ASSERT_EQ(pyramid.size(), 1u);  // 2x1, and a side of one pixel ends it
    const Level& level = pyramid[0];
    ASSERT_EQ(level.width, 2);
    ASSERT_EQ(level.height, 1);
    EXPECT_NEAR(level.rgba[0], (0.0f + 1.0f + 0.5f * 2.0f) / 2.5f, 1e-6f);
    EXPECT_NEAR(level.rgba[4], (0.5f * 2.0f + 3.0f + 4.0f) / 2.5f, 1e-6f);
    EXPECT_FLOAT_EQ(level.rgba[3], 1.0f);

    const Image wide = floatImage(64, 37, [](int x, int y) { return float((x * 7 + y * 3) % 11); });
    tile.width = 64;
    tile.height = 37;
    Pyramid levels;
    completePyramid(wide, tile, levels, pool);
    double total = 0.0;
    for (size_t i = 0; i < wide.floats.size(); i += 4) {
        total += wide.floats[i];
    }
    const double mean = total / (64 * 37);
    for (const Level& l : levels) {
        double sum = 0.0;
        for (size_t i = 0; i < l.rgba.size(); i += 4) {
            sum += l.rgba[i];
        }
        EXPECT_NEAR(sum / (double(l.width) * l.height), mean, 1e-4) << l.width << "x" << l.height;
    }
}

// Outside a fisheye's circle lies no picture: a grey lens drawn on black stays grey at every
// level, to its rim.
TEST(Pyramid, NothingOutsideTheCircleDarkensItsRim) {
    ThreadPool pool(1);
    const Image image = floatImage(40, 40, [](int x, int y) {
        const float dx = x + 0.5f - 20.0f, dy = y + 0.5f - 20.0f;
        return dx * dx + dy * dy <= 20.0f * 20.0f ? 0.5f : 0.0f;
    });
    Tile tile;
    tile.width = tile.height = 40;
    tile.circleX = tile.circleY = tile.circleRadius = 20.0;
    Pyramid pyramid;
    completePyramid(image, tile, pyramid, pool);
    ASSERT_FALSE(pyramid.empty());
    for (const Level& level : pyramid) {
        for (size_t i = 0; i < level.rgba.size(); i += 4) {
            if (level.rgba[i + 3] > 0.0f) {
                EXPECT_NEAR(level.rgba[i] / level.rgba[i + 3], 0.5f, 1e-5f)
                    << level.width << "x" << level.height << " pixel " << i / 4;
            }
        }
    }
}

// Sources of every projection, written as small float images into a folder of their own.
class Sources : public ::testing::Test {
  protected:
    struct Case {
        const char* what;
        SourceProjection projection;
        int width, height;
        bool seesEverything;
        double longitudes[2];
    };
    static constexpr Case cases[] = {
        {"whole panorama", SourceProjection::Equirect, 64, 32, true, {-180.0, 180.0}},
        {"half panorama", SourceProjection::Equirect, 32, 32, false, {-90.0, 90.0}},
        {"fisheye", SourceProjection::Fisheye, 48, 48, false, {-180.0, 180.0}},
        {"dual fisheye", SourceProjection::DualFisheye, 96, 48, true, {-180.0, 180.0}},
        {"cube strip", SourceProjection::Cube, 48, 32, true, {-180.0, 180.0}},
    };

    Sources()
        : folder_(fs::temp_directory_path() / ("corvala-source-test-" + std::to_string(getpid()))) {
        fs::create_directories(folder_);
    }
    ~Sources() override { fs::remove_all(folder_); }

    // A float RGBA image of value(x, y, channel), opaque.
    std::string write(const std::string& name, int width, int height,
                      const std::function<float(int, int, int)>& value) {
        const std::string path = (folder_ / name).string();
        OutputFormat format;
        format.extension = "exr";
        format.depth = Depth::Float;
        FrameWriter writer(path, format, width, height);
        std::vector<unsigned char> row(writer.bytesPerRow());
        for (int y = 0; y < height; ++y) {
            std::vector<float> rgba(size_t(width) * 4);
            for (size_t i = 0; i < rgba.size(); ++i) {
                rgba[i] = i % 4 == 3 ? 1.0f : value(int(i / 4), y, int(i % 4));
            }
            writer.convert(rgba.data(), 1, row.data());
            writer.prepare(y, row.data(), 1);
            writer.write(row.data(), 1);
        }
        writer.commit();
        return path;
    }

    static SourceSettings settingsOf(const Case& c) {
        SourceSettings settings;
        settings.projection = c.projection;
        settings.longitudes[0] = c.longitudes[0];
        settings.longitudes[1] = c.longitudes[1];
        return settings;
    }

    // A random direction, and a footprint from a hundred thousandth of a radian to half one,
    // stretched up to a hundredfold.
    HostVector direction() { return {unit_(random_), unit_(random_), unit_(random_)}; }
    RayFootprint footprint() {
        const float along = std::pow(10.0f, scale_(random_));
        const float across = along * std::pow(10.0f, scale_(random_) / 2.0f);
        return {{along * unit_(random_), along * unit_(random_), 0.0f},
                {0.0f, across * unit_(random_), across}};
    }

    ThreadPool pool_{2};

  private:
    fs::path folder_;
    std::mt19937 random_{7};
    std::uniform_real_distribution<float> unit_{-1.0f, 1.0f};
    std::uniform_real_distribution<float> scale_{-4.0f, -0.3f};
};

// A uniform source reads back as its one colour from any direction, with any footprint,
// through every projection and both filters; where the source saw nothing, it reads nothing.
TEST_F(Sources, AUniformSourceStaysUniform) {
    for (const Case& c : cases) {
        const std::string path = write(std::string(c.what) + ".exr", c.width, c.height,
                                       [](int, int, int) { return 0.25f; });
        for (const SourceFilter filter : {SourceFilter::Bilinear, SourceFilter::Footprint}) {
            SCOPED_TRACE(std::string(c.what) +
                         (filter == SourceFilter::Footprint ? ", footprint" : ", bilinear"));
            const Source source(path, settingsOf(c), defaultPixelBudget, filter, pool_);
            int seen = 0;
            for (int i = 0; i < 3000; ++i) {
                const HostColor color = source.lookUp(direction(), footprint());
                if (color.a == 0.0f && !c.seesEverything) {
                    continue;  // outside what the source saw
                }
                ++seen;
                ASSERT_NEAR(color.a, 1.0f, 1e-4f) << i;
                ASSERT_NEAR(color.r, 0.25f, 1e-4f) << i;
                ASSERT_NEAR(color.g, 0.25f, 1e-4f) << i;
                ASSERT_NEAR(color.b, 0.25f, 1e-4f) << i;
            }
            EXPECT_GT(seen, 300);
        }
    }
}

// Where a lookup reads depends on the source's shape, not on its pixels: a plan found on one
// image reads another of the same size exactly as looking it up there does, through every
// projection and both filters. An image of another size has another shape.
TEST_F(Sources, APlanReadsEveryImageOfItsShapeAsALookupThere) {
    const auto noise = [](unsigned seed) {
        return [seed](int x, int y, int c) {
            const unsigned h = (unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u) ^
                               (unsigned(c) * 83492791u) ^ seed;
            return float((h * 2654435761u) >> 8) / float(1u << 24);
        };
    };
    for (const Case& c : cases) {
        const std::string name = c.what;
        const std::string first = write(name + ".1.exr", c.width, c.height, noise(1));
        const std::string second = write(name + ".2.exr", c.width, c.height, noise(2));
        const std::string larger = write(name + ".3.exr", 2 * c.width, 2 * c.height, noise(3));
        for (const SourceFilter filter : {SourceFilter::Bilinear, SourceFilter::Footprint}) {
            SCOPED_TRACE(name + (filter == SourceFilter::Footprint ? ", footprint" : ", bilinear"));
            const Source planned(first, settingsOf(c), defaultPixelBudget, filter, pool_);
            const Source read(second, settingsOf(c), defaultPixelBudget, filter, pool_);
            EXPECT_EQ(planned.planShape(), read.planShape());
            EXPECT_NE(planned.planShape(),
                      Source(larger, settingsOf(c), defaultPixelBudget, filter, pool_).planShape());
            std::vector<std::uint32_t> words(planned.maxPlanWords());
            int differing = 0;
            for (int i = 0; i < 2000; ++i) {
                const HostVector d = direction();
                const RayFootprint f = footprint();
                const size_t length = planned.plan(d, f, words.data());
                ASSERT_LE(length, words.size());
                const std::uint32_t* at = words.data();
                HostColor fromPlan;
                read.read(at, 1, &fromPlan);
                ASSERT_EQ(at, words.data() + length) << i;
                const HostColor looked = read.lookUp(d, f);
                ASSERT_EQ(std::memcmp(&fromPlan, &looked, sizeof looked), 0) << i;
                differing += planned.lookUp(d, f).r != looked.r;
            }
            EXPECT_GT(differing, 500);  // the two images do differ where the plans read
        }
    }
}

}  // namespace
