#include "render/frame/Renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "render/base/Numbers.h"
#include "render/base/Pixels.h"
#include "render/base/Platform.h"
#include "render/base/ThreadPool.h"
#include "render/frame/BandPipeline.h"
#include "render/frame/RayDifferentials.h"

namespace render {

namespace {

// Rows rendered, finished and delivered together.
constexpr int bandRows = 16;

// The trace function of the footprint pass: records the ray, traces nothing.
bool captureTrace(const void* world, const HostVector&, const HostVector& direction,
                  const RayFootprint&, HostColor* color) {
    *static_cast<CapturedRay*>(const_cast<void*>(world)) = capturedRay(direction);
    *color = {0.0f, 0.0f, 0.0f, 0.0f};
    return true;
}

FrameContext contextOf(const Camera& camera, const FrameSettings& frame, int parameterCount) {
    FrameContext context{};
    context.cameraToWorld = camera.toWorld;
    context.trace = frame.trace;
    context.world = frame.world;
    context.parameterBlock = frame.parameterBlock;
    context.connectedValues = frame.connectedValues.data();
    context.parameterCount = parameterCount;
    return context;
}

std::uint32_t bitsOf(float value) {
    return bitCast<std::uint32_t>(value);
}

bool sameBits(const HostVector& a, const HostVector& b) {
    return bitsOf(a.x) == bitsOf(b.x) && bitsOf(a.y) == bitsOf(b.y) && bitsOf(a.z) == bitsOf(b.z);
}

// The trace function of the capture: hands the lens a known colour and records what it asked.
struct Probe {
    HostColor color;
    HostVector origin;
    HostVector direction;
    int traces;
};

bool probeTrace(const void* world, const HostVector& origin, const HostVector& direction,
                const RayFootprint&, HostColor* color) {
    auto* probe = static_cast<Probe*>(const_cast<void*>(world));
    probe->origin = origin;
    probe->direction = direction;
    ++probe->traces;
    *color = probe->color;
    return true;
}

// A direction no lens traces in: the samples a lens leaves transparent black.
const HostVector untraced{std::nanf(""), 0.0f, 0.0f};

}  // namespace

class StillView {
  public:
    int width = 0;
    int height = 0;
    int samples = 0;
    // Each sample's traced direction, pixel by pixel from the top and sample by sample within a
    // pixel, or untraced.
    std::vector<HostVector, NoFill<HostVector>> directions;
    // Each sample's weight; none when every one is 1.
    std::vector<float, NoFill<float>> weights;
    // With more than one sample per pixel, the direction traced at each point of the footprint
    // grid (with one, a grid point's ray is its pixel's sample).
    std::vector<HostVector, NoFill<HostVector>> gridRays;

    // Sample s of pixel (x, y), as the lens shades it: what it traced, times its weight.
    HostColor shade(size_t sample, const FrameContext& frame, const HostVector& origin,
                    const RayFootprint& footprint) const {
        const HostVector& direction = directions[sample];
        HostColor color{0.0f, 0.0f, 0.0f, 0.0f};
        if (std::isnan(direction.x)) {
            return color;
        }
        frame.trace(frame.world, origin, direction, footprint, &color);
        if (!weights.empty()) {
            const float weight = weights[sample];
            color.r *= weight;
            color.g *= weight;
            color.b *= weight;
            color.a *= weight;
        }
        return color;
    }

    CapturedRay gridRay(const FootprintGrid& grid, int i, int j) const {
        if (samples == 1) {
            return capturedRay(
                directions[size_t(grid.pixelY(j)) * size_t(width) + size_t(grid.pixelX(i))]);
        }
        return capturedRay(gridRays[size_t(j) * size_t(grid.lastColumn() + 1) + size_t(i)]);
    }
};

std::shared_ptr<const StillView> captureView(const Lens& lens, const Camera& camera,
                                             const FrameSettings& frame, size_t maxBytes) {
    const int width = camera.width, height = camera.height, samples = frame.samples;
    const FootprintGrid grid(width, height);
    const size_t count = size_t(width) * size_t(height) * size_t(samples);
    const size_t gridPoints = samples > 1 && frame.footprints
                                  ? size_t(grid.lastColumn() + 1) * size_t(grid.lastRow() + 1)
                                  : 0;
    if ((count + gridPoints) * sizeof(HostVector) + count * sizeof(float) > maxBytes) {
        return nullptr;
    }
    auto view = std::make_shared<StillView>();
    view->width = width;
    view->height = height;
    view->samples = samples;
    resizeOrRefuse(view->directions, count, "the view's rays");
    resizeOrRefuse(view->weights, count, "the view's weights");
    resizeOrRefuse(view->gridRays, gridPoints, "the view's rays");

    const int parameterCount = int(lens.declaration->parameters.size());
    const FrameContext context = contextOf(camera, frame, parameterCount);
    const SampleGrid sampleGrid(samples);
    // The colour the lens is handed: channels in powers of two, so that each one's product
    // with a weight is exact, and one weight for all four shows in their ratios.
    const HostColor probeColor{1.0f, 2.0f, 4.0f, 0.5f};
    std::atomic<bool> failed{false};
    std::atomic<bool> weighted{false};
    parallelFor(*frame.pool, height, 8, [&](int top, int bottom) {
        Probe probe{};
        FrameContext probing = context;
        probing.trace = probeTrace;
        probing.world = &probe;
        LensCaller caller(lens, camera, probing);
        for (int y = top; y < bottom && !failed; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int s = 0; s < samples; ++s) {
                    float sx, sy;
                    sampleGrid.position(x, y, s, sx, sy);
                    probe.color = probeColor;
                    probe.traces = 0;
                    const HostColor a = caller.call(camera.pixelRay(x, y, sx, sy), RayFootprint{});
                    const size_t at =
                        (size_t(y) * size_t(width) + size_t(x)) * size_t(samples) + size_t(s);
                    const bool black = bitsOf(a.r) == 0 && bitsOf(a.g) == 0 && bitsOf(a.b) == 0 &&
                                       bitsOf(a.a) == 0;
                    if (probe.traces == 0 && black) {
                        view->directions[at] = untraced;
                        view->weights[at] = 1.0f;
                        continue;
                    }
                    const float weight = a.r;
                    const bool scaled =
                        probe.traces == 1 && sameBits(probe.origin, camera.position) &&
                        std::isfinite(probe.direction.x) && std::isfinite(probe.direction.y) &&
                        std::isfinite(probe.direction.z) &&
                        bitsOf(a.g) == bitsOf(probeColor.g * weight) &&
                        bitsOf(a.b) == bitsOf(probeColor.b * weight) &&
                        bitsOf(a.a) == bitsOf(probeColor.a * weight);
                    if (!scaled) {
                        failed = true;
                        return;
                    }
                    view->directions[at] = probe.direction;
                    view->weights[at] = weight;
                    if (bitsOf(weight) != bitsOf(1.0f)) {
                        weighted = true;
                    }
                }
            }
        }
    });
    if (failed) {
        return nullptr;
    }
    if (!weighted) {
        view->weights = {};
    }
    if (gridPoints > 0) {
        // The footprint pass's own rays, as it asks for them: pixel centres.
        parallelFor(*frame.pool, grid.lastRow() + 1, 4, [&](int first, int last) {
            CapturedRay captured{};
            FrameContext capturing = context;
            capturing.trace = captureTrace;
            capturing.world = &captured;
            LensCaller caller(lens, camera, capturing);
            for (int j = first; j < last; ++j) {
                for (int i = 0; i <= grid.lastColumn(); ++i) {
                    captured.traced = false;
                    caller.call(camera.pixelRay(grid.pixelX(i), grid.pixelY(j), 0.5f, 0.5f),
                                RayFootprint{});
                    view->gridRays[size_t(j) * size_t(grid.lastColumn() + 1) + size_t(i)] =
                        captured.traced ? captured.direction : untraced;
                }
            }
        });
    }
    return view;
}

namespace {

// A rendering thread's own means and buffers, reused from band to band.
struct Worker {
    Worker(const Lens& lens, const Camera& camera, const FrameContext& context)
        : caller(lens, camera, context), capturing(context) {
        capturing.trace = captureTrace;
        capturing.world = &captured;
    }
    LensCaller caller;
    CapturedRay captured{};
    FrameContext capturing;
    BandFootprints footprints;
    std::vector<float, NoFill<float>> rgba;
};

}  // namespace

void renderFrame(const Lens& lens, const Camera& camera, const FrameSettings& frame,
                 const FrameSink& sink, const StillView* still) {
    const int parameterCount = int(lens.declaration->parameters.size());
    const FrameContext context = contextOf(camera, frame, parameterCount);
    const SampleGrid sampleGrid(frame.samples);
    const FootprintGrid grid(camera.width, camera.height);
    const int width = camera.width;
    const int height = camera.height;
    std::atomic<int> rowsDone{0};

    BandWork work;
    work.bands = (height + bandRows - 1) / bandRows;
    work.bytesPerBand = sink.bytesPerRow * bandRows;
    std::vector<std::unique_ptr<Worker>> workers(size_t(std::max(1, frame.pool->size())));
    work.render = [&](int band, void* out, int w) {
        auto& worker = workers[size_t(w)];
        if (!worker) {
            worker = std::make_unique<Worker>(lens, camera, context);
        }
        const int top = band * bandRows;
        const int bottom = std::min(height, top + bandRows);
        if (frame.footprints) {
            if (still != nullptr) {
                worker->footprints.prepare(
                    grid, top, bottom, [&](int i, int j) { return still->gridRay(grid, i, j); });
            } else {
                worker->footprints.prepare(grid, top, bottom, [&](int i, int j) {
                    worker->captured.traced = false;
                    worker->caller.callIn(
                        worker->capturing,
                        camera.pixelRay(grid.pixelX(i), grid.pixelY(j), 0.5f, 0.5f));
                    return worker->captured;
                });
            }
        }
        auto& rgba = worker->rgba;
        resizeOrRefuse(rgba, size_t(width) * size_t(bottom - top) * 4, "a band of the frame");
        // Each thread works from its own copy of what is read at every sample.
        const FrameContext ownContext = context;
        const Camera view = camera;
        const int samples = frame.samples;
        for (int y = top; y < bottom; ++y) {
            float* row = rgba.data() + size_t(y - top) * size_t(width) * 4;
            for (int x = 0; x < width; ++x) {
                RayFootprint footprint{};
                if (frame.footprints) {
                    footprint = worker->footprints.at(x, y, sampleGrid.cellWidth(),
                                                      sampleGrid.cellHeight());
                }
                double sum[4] = {0, 0, 0, 0};
                const size_t first = (size_t(y) * size_t(width) + size_t(x)) * size_t(samples);
                for (int s = 0; s < samples; ++s) {
                    HostColor color;
                    if (still != nullptr) {
                        color =
                            still->shade(first + size_t(s), ownContext, view.position, footprint);
                    } else {
                        float sx, sy;
                        sampleGrid.position(x, y, s, sx, sy);
                        color = worker->caller.call(view.pixelRay(x, y, sx, sy), footprint);
                    }
                    sum[0] += color.r;
                    sum[1] += color.g;
                    sum[2] += color.b;
                    sum[3] += color.a;
                }
                for (int c = 0; c < 4; ++c) {
                    row[x * 4 + c] = float(sum[c] / samples);
                }
            }
        }
        sink.finish(rgba.data(), top, bottom - top, out);
        const int done = rowsDone.fetch_add(bottom - top) + bottom - top;
        if (frame.progress) {
            frame.progress(done);
        }
    };
    work.deliver = [&](int band, const void* bytes) {
        const int top = band * bandRows;
        sink.deliver(bytes, std::min(height, top + bandRows) - top);
    };
    runBands(work, *frame.pool);
}

}  // namespace render
