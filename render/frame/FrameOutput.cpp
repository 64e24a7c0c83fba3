/*
 * Grades a band's pixels and builds the sink a frame's bands go through: finish grades, converts
 * and, for an image writer, prepares a band on a rendering thread; deliver then writes it.
 */
#include "render/frame/FrameOutput.h"

#include <cmath>

namespace render {

void applyGrade(float* rgba, std::size_t pixels, const Grade& grade) {
    // No exposure change and no background: the pixels pass untouched.
    if (grade.scale == 1.0f && grade.background == nullptr) {
        return;
    }
    const float scale = grade.scale;
    for (std::size_t i = 0; i < pixels; ++i) {
        float* p = &rgba[i * 4];
        // Only color is scaled; in premultiplied light alpha stays as it is.
        p[0] *= scale;
        p[1] *= scale;
        p[2] *= scale;
        if (grade.background != nullptr) {
            // Over the background with alpha clamped to [0, 1]: at alpha 0.25 a background red of
            // 0.8 adds 0.6.
            const float uncovered = 1.0f - std::fmin(1.0f, std::fmax(0.0f, p[3]));
            p[0] += grade.background->r * uncovered;
            p[1] += grade.background->g * uncovered;
            p[2] += grade.background->b * uncovered;
            p[3] = 1.0f;
        }
    }
}

FrameSink frameSinkFor(FrameWriter& writer, int width, const Grade& grade) {
    FrameSink sink;
    sink.bytesPerRow = writer.bytesPerRow();
    // grade is captured by copy, but its background is still read through the pointer.
    sink.finish = [&writer, width, grade](float* rgba, int firstRow, int rows, void* out) {
        applyGrade(rgba, std::size_t(width) * std::size_t(rows), grade);
        writer.convert(rgba, rows, out);
        writer.prepare(firstRow, out, rows);
    };
    sink.deliver = [&writer](const void* rows, int count) { writer.write(rows, count); };
    return sink;
}

FrameSink frameSinkFor(VideoWriter& writer, int width, const Grade& grade) {
    FrameSink sink;
    sink.bytesPerRow = writer.bytesPerRow();
    sink.finish = [&writer, width, grade](float* rgba, int, int rows, void* out) {
        applyGrade(rgba, std::size_t(width) * std::size_t(rows), grade);
        writer.convert(rgba, rows, out);
    };
    sink.deliver = [&writer](const void* rows, int count) { writer.write(rows, count); };
    return sink;
}

}  // namespace render
