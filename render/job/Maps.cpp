/*
 * Renders the view once, one ray per pixel centre, into a map of straight source column, row and
 * coverage, and writes each requested file from that one map. mapOf collects the rendered rows;
 * writeFloatMap turns the map into an EXR through a per-pixel function; writeRemap turns it into a
 * 16-bit PGM. writeMaps calls mapOf once, then each writer for every file that is named.
 */
#include "render/job/Maps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/base/Error.h"
#include "render/base/Paths.h"
#include "render/base/SafeFiles.h"
#include "render/image/ImageFiles.h"

namespace render {
namespace {

// Where each pixel reads in the source, straight (not weighted by the lens's fades): column,
// row, and the coverage, RGBA by RGBA.
std::vector<float> mapOf(const Lens& lens, const Camera& camera, FrameSettings frame,
                         const Source& source) {
    // The frame is taken by value, so these overrides change only this render, not the caller's
    // settings.
    frame.samples = 1;  // at the pixel's centre
    frame.trace = traceSourcePosition;
    frame.world = &source;
    frame.footprints = false;
    frame.planner = {};
    frame.plans = nullptr;
    // Four floats a pixel: the position's two values, an unused one, and coverage.
    const size_t row = size_t(camera.width) * 4;
    std::vector<float> map(row * size_t(camera.height));
    size_t delivered = 0;
    FrameSink sink;
    sink.bytesPerRow = row * sizeof(float);
    // The positions arrive weighted by coverage and are divided back out: p = (50, 20, 0, 0.5)
    // gives column 100, row 40, coverage 0.5. Zero coverage gives 0, 0, so nothing is divided by
    // zero.
    sink.finish = [&](float* rgba, int, int rows, void* out) {
        auto* straight = static_cast<float*>(out);
        for (size_t i = 0; i < size_t(rows) * size_t(camera.width); ++i) {
            const float* p = rgba + 4 * i;
            const float coverage = std::clamp(p[3], 0.0f, 1.0f);
            const bool seen = coverage > 0.0f;
            straight[4 * i] = seen ? p[0] / p[3] : 0.0f;
            straight[4 * i + 1] = seen ? p[1] / p[3] : 0.0f;
            straight[4 * i + 2] = 0.0f;
            straight[4 * i + 3] = coverage;
        }
    };
    // Each call's rows are copied just after the previous call's, so rows must come in order from
    // the top.
    sink.deliver = [&](const void* rows, int count) {
        std::copy_n(static_cast<const float*>(rows), size_t(count) * row, &map[delivered]);
        delivered += size_t(count) * row;
    };
    renderFrame(lens, camera, frame, sink);
    return map;
}

// A map as a 32-bit float EXR, each pixel's values made by value(column, row, coverage, out).
template <class Value>
void writeFloatMap(const std::string& path, const Camera& camera, const std::vector<float>& map,
                   const Value& value) {
    // The blue slot of the map (index 2) is not passed to value.
    std::vector<float> rgba(map.size());
    for (size_t i = 0; i < map.size(); i += 4) {
        value(map[i], map[i + 1], map[i + 3], &rgba[i]);
    }
    // The whole map is converted and handed over as one band from row 0: prepare, then write, then
    // commit.
    FrameWriter writer(path, outputFormatFor(path, Depth::Float), camera.width, camera.height);
    std::vector<unsigned char> rows(writer.bytesPerRow() * size_t(camera.height));
    writer.convert(rgba.data(), camera.height, rows.data());
    writer.prepare(0, rows.data(), camera.height);
    writer.write(rows.data(), camera.height);
    writer.commit();
}

// One of ffmpeg's remap PGMs: 16-bit, big-endian, the nearest pixel's column (axis 0) or row.
void writeRemap(const std::string& path, const Camera& camera, const std::vector<float>& map,
                int axis, int size) {
    const std::string header =
        "P5\n" + std::to_string(camera.width) + " " + std::to_string(camera.height) + "\n65535\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    bytes.reserve(header.size() + map.size() / 2);
    for (size_t i = 0; i < map.size(); i += 4) {
        std::uint16_t value = 65535;  // past the image: ffmpeg's "none"
        // A pixel counts as seen only if at least half covered. Its position is rounded to the
        // nearest pixel and clamped into the source: column 1919.6 in a 1920-wide source rounds to
        // 1920 and is clamped to 1919.
        if (map[i + 3] >= 0.5f) {
            value = std::uint16_t(std::clamp(std::lround(map[i + axis]), 0L, long(size) - 1));
        }
        bytes.push_back((unsigned char)(value >> 8));
        bytes.push_back((unsigned char)(value & 0xff));
    }
    OutputFile file(path);
    // writeAt reports failure by returning false; committing then raises the error.
    if (!file.writeAt(bytes.data(), bytes.size(), 0)) {
        file.commit();  // throws, naming why
    }
    file.commit();
}

}  // namespace

void writeMaps(const MapFiles& files, const Lens& lens, const Camera& camera, FrameSettings frame,
               const Source& source) {
    const std::vector<float> map = mapOf(lens, camera, frame, source);
    const double width = source.width(), height = source.height();
    if (!files.stmap.empty()) {
        // s and t from the bottom-left corner: the identity is ((x + 0.5) / W, (y + 0.5) / H).
        writeFloatMap(files.stmap, camera, map,
                      [&](float column, float row, float coverage, float* out) {
                          const bool seen = coverage > 0.0f;
                          out[0] = seen ? float((column + 0.5) / width) : 0.0f;
                          out[1] = seen ? float(1.0 - (row + 0.5) / height) : 0.0f;
                          out[2] = 0.0f;
                          out[3] = coverage;
                      });
    }
    if (!files.pixels.empty()) {
        writeFloatMap(files.pixels, camera, map,
                      [](float column, float row, float coverage, float* out) {
                          out[0] = column, out[1] = row, out[2] = 0.0f, out[3] = coverage;
                      });
    }
    // remapY is written only along with remapX, the one of the pair that is checked.
    if (!files.remapX.empty()) {
        writeRemap(files.remapX, camera, map, 0, source.width());
        writeRemap(files.remapY, camera, map, 1, source.height());
    }
}

}  // namespace render
