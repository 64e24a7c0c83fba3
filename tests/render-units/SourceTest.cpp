// The source layer reached directly: the pyramid's box filter, and a uniform source looked up
// through every projection and both filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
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

// A uniform source reads back as its one colour from any direction, with any footprint,
// through every projection and both filters; where the source saw nothing, it reads nothing.
TEST(Lookup, AUniformSourceStaysUniform) {
    const fs::path folder =
        fs::temp_directory_path() / ("corvala-source-test-" + std::to_string(getpid()));
    fs::create_directories(folder);
    ThreadPool pool(2);
    const auto uniform = [&](const std::string& name, int width, int height) {
        const std::string path = (folder / name).string();
        OutputFormat format;
        format.extension = "exr";
        format.depth = Depth::Float;
        FrameWriter writer(path, format, width, height);
        std::vector<float> rgba(size_t(width) * 4);
        for (size_t i = 0; i < rgba.size(); ++i) {
            rgba[i] = i % 4 == 3 ? 1.0f : 0.25f;
        }
        std::vector<unsigned char> row(writer.bytesPerRow());
        for (int y = 0; y < height; ++y) {
            std::vector<float> copy = rgba;
            writer.convert(copy.data(), 1, row.data());
            writer.prepare(y, row.data(), 1);
            writer.write(row.data(), 1);
        }
        writer.commit();
        return path;
    };
    struct Case {
        const char* what;
        SourceProjection projection;
        int width, height;
        bool seesEverything;
        double longitudes[2];
    };
    const Case cases[] = {
        {"whole panorama", SourceProjection::Equirect, 64, 32, true, {-180.0, 180.0}},
        {"half panorama", SourceProjection::Equirect, 32, 32, false, {-90.0, 90.0}},
        {"fisheye", SourceProjection::Fisheye, 48, 48, false, {-180.0, 180.0}},
        {"dual fisheye", SourceProjection::DualFisheye, 96, 48, true, {-180.0, 180.0}},
        {"cube strip", SourceProjection::Cube, 48, 32, true, {-180.0, 180.0}},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> scale(-4.0f, -0.3f);
    for (const Case& c : cases) {
        const std::string path = uniform(std::string(c.what) + ".exr", c.width, c.height);
        SourceSettings settings;
        settings.projection = c.projection;
        settings.longitudes[0] = c.longitudes[0];
        settings.longitudes[1] = c.longitudes[1];
        for (const SourceFilter filter : {SourceFilter::Bilinear, SourceFilter::Footprint}) {
            SCOPED_TRACE(std::string(c.what) +
                         (filter == SourceFilter::Footprint ? ", footprint" : ", bilinear"));
            const Source source(path, settings, defaultPixelBudget, filter, pool);
            int seen = 0;
            for (int i = 0; i < 3000; ++i) {
                const HostVector direction{unit(random), unit(random), unit(random)};
                const float along = std::pow(10.0f, scale(random));
                const float across = along * std::pow(10.0f, scale(random) / 2.0f);
                const RayFootprint footprint{{along * unit(random), along * unit(random), 0.0f},
                                             {0.0f, across * unit(random), across}};
                const HostColor color = source.lookUp(direction, footprint);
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
    fs::remove_all(folder);
}

}  // namespace
