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
        return weigh(sample, color);
    }

    // What the lens makes of the colour a sample traced: the colour times its weight.
    HostColor weigh(size_t sample, HostColor color) const {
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

namespace {

// Asking the lens, row by row on several threads, what it does with each sample of a view.
class ViewCapture {
  public:
    ViewCapture(const Lens& lens, const Camera& camera, const FrameContext& context,
                StillView& view)
        : lens_(lens), camera_(camera), context_(context), view_(view) {}

    // Rows [top, bottom) of samples; stops, and says so in failed(), at a sample the lens does
    // more with than weigh what it traces.
    void sampleRows(int top, int bottom) {
        Probe probe{};
        FrameContext probing = context_;
        probing.trace = probeTrace;
        probing.world = &probe;
        LensCaller caller(lens_, camera_, probing);
        const SampleGrid sampleGrid(view_.samples);
        for (int y = top; y < bottom && !failed_; ++y) {
            for (int x = 0; x < view_.width; ++x) {
                for (int s = 0; s < view_.samples; ++s) {
                    float sx, sy;
                    sampleGrid.position(x, y, s, sx, sy);
                    probe.color = probeColor;
                    probe.traces = 0;
                    const HostColor answer =
                        caller.call(camera_.pixelRay(x, y, sx, sy), RayFootprint{});
                    const size_t at =
                        (size_t(y) * size_t(view_.width) + size_t(x)) * size_t(view_.samples) +
                        size_t(s);
                    if (!keep(probe, answer, at)) {
                        failed_ = true;
                        return;
                    }
                }
            }
        }
    }

    // Rows [first, last) of the footprint grid: the footprint pass's own rays, as it asks for
    // them (pixel centres).
    void gridRows(const FootprintGrid& grid, int first, int last) {
        CapturedRay captured{};
        FrameContext capturing = context_;
        capturing.trace = captureTrace;
        capturing.world = &captured;
        LensCaller caller(lens_, camera_, capturing);
        for (int j = first; j < last; ++j) {
            for (int i = 0; i <= grid.lastColumn(); ++i) {
                captured.traced = false;
                caller.call(camera_.pixelRay(grid.pixelX(i), grid.pixelY(j), 0.5f, 0.5f),
                            RayFootprint{});
                view_.gridRays[size_t(j) * size_t(grid.lastColumn() + 1) + size_t(i)] =
                    captured.traced ? captured.direction : untraced;
            }
        }
    }

    bool failed() const { return failed_; }
    bool weighted() const { return weighted_; }

  private:
    // The colour the lens is handed: channels in powers of two, so that each one's product
    // with a weight is exact, and one weight for all four shows in their ratios.
    static constexpr HostColor probeColor{1.0f, 2.0f, 4.0f, 0.5f};

    // Keeps what the lens did with sample at: nothing (transparent black), or one trace from
    // the camera weighed by one weight; false for anything else.
    bool keep(const Probe& probe, const HostColor& answer, size_t at) {
        const bool black = bitsOf(answer.r) == 0 && bitsOf(answer.g) == 0 &&
                           bitsOf(answer.b) == 0 && bitsOf(answer.a) == 0;
        if (probe.traces == 0 && black) {
            view_.directions[at] = untraced;
            view_.weights[at] = 1.0f;
            return true;
        }
        const float weight = answer.r;
        const bool scaled = probe.traces == 1 && sameBits(probe.origin, camera_.position) &&
                            std::isfinite(probe.direction.x) && std::isfinite(probe.direction.y) &&
                            std::isfinite(probe.direction.z) &&
                            bitsOf(answer.g) == bitsOf(probeColor.g * weight) &&
                            bitsOf(answer.b) == bitsOf(probeColor.b * weight) &&
                            bitsOf(answer.a) == bitsOf(probeColor.a * weight);
        if (!scaled) {
            return false;
        }
        view_.directions[at] = probe.direction;
        view_.weights[at] = weight;
        if (bitsOf(weight) != bitsOf(1.0f)) {
            weighted_ = true;
        }
        return true;
    }

    const Lens& lens_;
    const Camera& camera_;
    const FrameContext& context_;
    StillView& view_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> weighted_{false};
};

}  // namespace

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

    const FrameContext context = contextOf(camera, frame, int(lens.declaration->parameters.size()));
    ViewCapture capture(lens, camera, context, *view);
    parallelFor(*frame.pool, height, 8,
                [&](int top, int bottom) { capture.sampleRows(top, bottom); });
    if (capture.failed()) {
        return nullptr;
    }
    if (!capture.weighted()) {
        view->weights = {};
    }
    if (gridPoints > 0) {
        parallelFor(*frame.pool, grid.lastRow() + 1, 4,
                    [&](int first, int last) { capture.gridRows(grid, first, last); });
    }
    return view;
}

void ViewPlans::clear() {
    bands_.clear();
    bytes_ = 0;
}

void ViewPlans::prepare(size_t bands) {
    if (bands_.size() != bands) {
        clear();
        bands_.resize(bands);
    }
}

void ViewPlans::keep(Band& band, const std::vector<std::uint32_t>& words) {
    const size_t bytes = words.size() * sizeof(std::uint32_t);
    if (bytes_.fetch_add(bytes) + bytes > maxBytes_) {
        bytes_ -= bytes;
        return;
    }
    band.words.assign(words.begin(), words.end());
    band.kept = true;
}

namespace {

// What every band of a frame is rendered from.
struct FrameJob {
    const Camera& camera;
    const FrameSettings& frame;
    const FrameContext& context;
    const SampleGrid& sampleGrid;
    const FootprintGrid& grid;
    const StillView* still;
    // Where a still view's samples read, when its world says so.
    bool planned;
};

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
    std::vector<std::uint32_t> plan;                   // a band's, when not kept
    std::vector<HostColor, NoFill<HostColor>> colors;  // a row's, read from its plans

    // The footprints of rows [top, bottom), from the rays of the grid points around them.
    void prepareFootprints(const FrameJob& job, int top, int bottom) {
        const FootprintGrid& grid = job.grid;
        if (job.still != nullptr) {
            footprints.prepare(grid, top, bottom,
                               [&](int i, int j) { return job.still->gridRay(grid, i, j); });
            return;
        }
        footprints.prepare(grid, top, bottom, [&](int i, int j) {
            captured.traced = false;
            caller.callIn(capturing,
                          job.camera.pixelRay(grid.pixelX(i), grid.pixelY(j), 0.5f, 0.5f));
            return captured;
        });
    }

    // Rows [top, bottom) into rgba: each pixel the mean of its samples, premultiplied linear
    // light.
    void renderRows(const FrameJob& job, int band, int top, int bottom) {
        const int width = job.camera.width;
        resizeOrRefuse(rgba, size_t(width) * size_t(bottom - top) * 4, "a band of the frame");
        if (job.planned) {
            readPlans(job, plansOf(job, band, top, bottom), top, bottom);
            return;
        }
        if (job.frame.footprints) {
            prepareFootprints(job, top, bottom);
        }
        // Each thread works from its own copy of what is read at every sample.
        const FrameContext ownContext = job.context;
        const Camera view = job.camera;
        const int samples = job.frame.samples;
        const SampleGrid& sampleGrid = job.sampleGrid;
        const StillView* still = job.still;
        for (int y = top; y < bottom; ++y) {
            float* row = rgba.data() + size_t(y - top) * size_t(width) * 4;
            for (int x = 0; x < width; ++x) {
                RayFootprint footprint{};
                if (job.frame.footprints) {
                    footprint =
                        footprints.at(x, y, sampleGrid.cellWidth(), sampleGrid.cellHeight());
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
                        color = caller.call(view.pixelRay(x, y, sx, sy), footprint);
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
    }

    // The plans of a still view's band: kept from an earlier frame, or found now (and kept
    // if they fit).
    const std::vector<std::uint32_t>& plansOf(const FrameJob& job, int band, int top, int bottom) {
        ViewPlans::Band* kept =
            job.frame.plans != nullptr ? &job.frame.plans->band(size_t(band)) : nullptr;
        if (kept != nullptr && kept->kept) {
            return kept->words;
        }
        if (job.frame.footprints) {
            prepareFootprints(job, top, bottom);
        }
        const StillView& still = *job.still;
        const TracePlanner& planner = job.frame.planner;
        const int width = job.camera.width, samples = job.frame.samples;
        const SampleGrid& sampleGrid = job.sampleGrid;
        plan.clear();
        size_t used = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < width; ++x) {
                RayFootprint footprint{};
                if (job.frame.footprints) {
                    footprint =
                        footprints.at(x, y, sampleGrid.cellWidth(), sampleGrid.cellHeight());
                }
                const size_t first = (size_t(y) * size_t(width) + size_t(x)) * size_t(samples);
                for (int s = 0; s < samples; ++s) {
                    const HostVector& direction = still.directions[first + size_t(s)];
                    if (std::isnan(direction.x)) {
                        continue;  // not traced
                    }
                    if (plan.size() < used + planner.maxWords) {
                        plan.resize(std::max(2 * plan.size(), used + planner.maxWords));
                    }
                    used += planner.plan(job.frame.world, direction, footprint, plan.data() + used);
                }
            }
        }
        plan.resize(used);
        if (kept != nullptr) {
            job.frame.plans->keep(*kept, plan);
        }
        return plan;
    }

    // Rows [top, bottom) into rgba from their plans, as renderRows renders them: each row's
    // traced samples read together.
    void readPlans(const FrameJob& job, const std::vector<std::uint32_t>& plans, int top,
                   int bottom) {
        const StillView& still = *job.still;
        const TracePlanner& planner = job.frame.planner;
        const void* world = job.frame.world;
        const int width = job.camera.width, samples = job.frame.samples;
        const size_t rowSamples = size_t(width) * size_t(samples);
        resizeOrRefuse(colors, rowSamples, "a row's colours");
        const std::uint32_t* words = plans.data();
        for (int y = top; y < bottom; ++y) {
            const size_t first = size_t(y) * rowSamples;
            size_t traced = 0;
            for (size_t s = 0; s < rowSamples; ++s) {
                traced += std::isnan(still.directions[first + s].x) ? 0 : 1;
            }
            planner.read(world, words, traced, colors.data());
            const HostColor* color = colors.data();
            float* row = rgba.data() + size_t(y - top) * size_t(width) * 4;
            for (int x = 0; x < width; ++x, row += 4) {
                if (samples == 1) {
                    // The mean of one sample is the sample (a negative zero, added to none,
                    // is zero).
                    const size_t sample = first + size_t(x);
                    if (std::isnan(still.directions[sample].x)) {
                        row[0] = row[1] = row[2] = row[3] = 0.0f;
                        continue;
                    }
                    const HostColor weighed = still.weigh(sample, *color++);
                    row[0] = weighed.r + 0.0f;
                    row[1] = weighed.g + 0.0f;
                    row[2] = weighed.b + 0.0f;
                    row[3] = weighed.a + 0.0f;
                    continue;
                }
                double sum[4] = {0, 0, 0, 0};
                for (int s = 0; s < samples; ++s) {
                    const size_t sample = first + size_t(x) * size_t(samples) + size_t(s);
                    if (std::isnan(still.directions[sample].x)) {
                        continue;  // transparent black
                    }
                    const HostColor weighed = still.weigh(sample, *color++);
                    sum[0] += weighed.r;
                    sum[1] += weighed.g;
                    sum[2] += weighed.b;
                    sum[3] += weighed.a;
                }
                for (int c = 0; c < 4; ++c) {
                    row[c] = float(sum[c] / samples);
                }
            }
        }
    }
};

}  // namespace

void renderFrame(const Lens& lens, const Camera& camera, const FrameSettings& frame,
                 const FrameSink& sink, const StillView* still) {
    const FrameContext context = contextOf(camera, frame, int(lens.declaration->parameters.size()));
    const SampleGrid sampleGrid(frame.samples);
    const FootprintGrid grid(camera.width, camera.height);
    const bool planned = still != nullptr && frame.planner.plan != nullptr;
    const FrameJob job{camera, frame, context, sampleGrid, grid, still, planned};
    const int height = camera.height;
    std::atomic<int> rowsDone{0};

    BandWork work;
    work.bands = (height + bandRows - 1) / bandRows;
    if (planned && frame.plans != nullptr) {
        frame.plans->prepare(size_t(work.bands));
    }
    work.bytesPerBand = sink.bytesPerRow * bandRows;
    std::vector<std::unique_ptr<Worker>> workers(size_t(std::max(1, frame.pool->size())));
    work.render = [&](int band, void* out, int w) {
        auto& worker = workers[size_t(w)];
        if (!worker) {
            worker = std::make_unique<Worker>(lens, camera, context);
        }
        const int top = band * bandRows;
        const int bottom = std::min(height, top + bandRows);
        worker->renderRows(job, band, top, bottom);
        sink.finish(worker->rgba.data(), top, bottom - top, out);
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
