#include "render/Renderer.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "render/Pixels.h"
#include "render/Platform.h"

namespace render {
namespace {

void* openPrivately(const std::string& path, const char* what) {
    std::string reason;
    void* module = platform::loadModule(path, reason);
    if (module == nullptr) {
        throw RenderError("cannot load the " + std::string(what) + " " + path + " (" + reason +
                          ")");
    }
    return module;
}

// A deterministic hash of the sample's coordinates, for jitter that does not depend on the
// order or the thread in which pixels are rendered.
float jitter(std::uint32_t x, std::uint32_t y, std::uint32_t s, std::uint32_t axis) {
    std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ s * 0xcb1ab31fu ^ axis * 0x165667b1u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return float(h >> 8) * (1.0f / 16777216.0f);
}

}  // namespace

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string executableFolder() {
    return folderOf(platform::executablePath());
}

Lens loadLens(const std::string& libraryPath, const std::string& hostModulePath,
              const ShaderDeclaration& declaration) {
    void* library = openPrivately(libraryPath, "lens library");
    void* hostModule = openPrivately(hostModulePath, "host interface module");

    const auto find = [&](const std::string& name) {
        void* address = platform::moduleExport(library, name);
        if (address == nullptr) {
            throw RenderError(libraryPath + " does not export \"" + name + "\"");
        }
        return address;
    };
    auto* bind = reinterpret_cast<void (*)(void*)>(find("miSetModuleHandle"));
    void* shader = find(declaration.name);
    auto* version = reinterpret_cast<int (*)()>(find(declaration.name + "_version"));
    const int built = version();
    if (built != declaration.version) {
        throw RenderError(libraryPath + ": shader \"" + declaration.name + "\" is version " +
                          std::to_string(built) + ", but its declaration says version " +
                          std::to_string(declaration.version));
    }
    bind(hostModule);

    Lens lens;
    lens.declaration = &declaration;
    lens.shader = reinterpret_cast<decltype(lens.shader)>(shader);
    return lens;
}

Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees) {
    const double toRadians = 3.14159265358979323846 / 180.0;
    // Yaw turns the view to the right, pitch up, roll tilts the camera's up to the right.
    const double yaw = -yawDegrees * toRadians;
    const double pitch = pitchDegrees * toRadians;
    const double roll = -rollDegrees * toRadians;
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double yawM[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double pitchM[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rollM[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    double yp[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) yp[i][j] += yawM[i][k] * pitchM[k][j];
    Rotation r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += yp[i][k] * rollM[k][j];
            r.m[i][j] = float(sum);
        }
    return r;
}

namespace {

// Rows rendered, finished and delivered together.
constexpr int bandRows = 16;
// Pixels between the rays the capture pass follows to estimate footprints.
constexpr int footprintStride = 2;

// What the capture pass records for one pixel: the unit direction its eye ray was traced in.
struct CapturedRay {
    HostVector direction;
    bool traced;
};

bool captureRay(const void* world, const HostVector&, const HostVector& direction,
                const RayFootprint&, HostColor* color) {
    auto* ray = static_cast<CapturedRay*>(const_cast<void*>(world));
    const double length =
        std::sqrt(double(direction.x) * direction.x + double(direction.y) * direction.y +
                  double(direction.z) * direction.z);
    ray->traced = length > 0.0 && std::isfinite(length);
    if (ray->traced) {
        ray->direction = {float(direction.x / length), float(direction.y / length),
                          float(direction.z / length)};
    }
    *color = {0.0f, 0.0f, 0.0f, 0.0f};
    return true;
}

HostVector difference(const HostVector& a, const HostVector& b, float scale) {
    return {(a.x - b.x) * scale, (a.y - b.y) * scale, (a.z - b.z) * scale};
}

HostVector scaled(const HostVector& v, float scale) {
    return {v.x * scale, v.y * scale, v.z * scale};
}

HostVector add(const HostVector& a, const HostVector& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// The footprint at a point of the capture pass's grid, in grid steps.
struct GridFootprint {
    HostVector alongX;
    HostVector alongY;
    bool known;  // whether the lens traced the ray there
};

// The change in direction per pixel at a ray, from the rays either side of it (toBefore and
// toAfter pixels away), or from one side and the ray itself; zero where there are not two.
HostVector change(const CapturedRay& before, const CapturedRay& at, const CapturedRay& after,
                  float toBefore, float toAfter) {
    if (before.traced && after.traced) {
        return difference(after.direction, before.direction, 1.0f / (toBefore + toAfter));
    }
    if (at.traced && after.traced) {
        return difference(after.direction, at.direction, 1.0f / toAfter);
    }
    if (at.traced && before.traced) {
        return difference(at.direction, before.direction, 1.0f / toBefore);
    }
    return {0.0f, 0.0f, 0.0f};
}

// A rendering thread's own buffers, reused from band to band.
struct BandBuffers {
    std::vector<float, NoFill<float>> rgba;
    std::vector<CapturedRay> captured;
    std::vector<GridFootprint> gridFootprints;
};

}  // namespace

void renderFrame(const Lens& lens, const Camera& camera, const FrameSettings& frame,
                 const FrameSink& sink) {
    const int parameterCount = int(lens.declaration->parameters.size());
    FrameContext context{};
    context.cameraToWorld = camera.toWorld;
    context.trace = frame.trace;
    context.world = frame.world;
    context.parameterBlock = frame.parameterBlock.data();
    context.connectedValues = frame.connectedValues.data();
    context.parameterCount = parameterCount;

    cvl::HostCamera hostCamera{};
    hostCamera.focalLength = camera.focalLength;
    hostCamera.aperture = camera.aperture;
    hostCamera.aspectRatio = float(camera.width) / float(camera.height);
    cvl::HostShader shaderRecord{};
    shaderRecord.connectionOffset = std::int32_t(frame.parameterBlock.size() / 2 * 4);

    // Samples per pixel on a grid of cells, jittered within each cell; a single sample sits at
    // the pixel centre.
    const int columns = int(std::ceil(std::sqrt(double(frame.samples))));
    const int rows = (frame.samples + columns - 1) / columns;

    const int width = camera.width;
    const int height = camera.height;
    const int bands = (height + bandRows - 1) / bandRows;
    // Finished bands wait in slots until they are delivered; a thread starts a band only when
    // its slot is free, so memory stays a few bands whatever the frame's size. The bands in
    // flight are as many as keep the machine's cores busy, whatever the thread count asked
    // for: more threads than that would only wait, each holding a band's buffers.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int slots = std::min(bands, 2 * cores + 2);
    const int threadCount = std::min(frame.threads, slots);
    std::vector<std::vector<unsigned char, NoFill<unsigned char>>> slotBytes(
        static_cast<size_t>(slots));
    std::vector<int> slotBand(size_t(slots), -1);  // band finished in each slot, or -1
    std::mutex lock;
    std::condition_variable changed;
    int nextBand = 0;
    int delivered = 0;
    bool stop = false;
    std::exception_ptr failure;  // what stopped a rendering thread
    std::atomic<int> rowsDone{0};

    // Renders band b into its slot; returns false when the frame is stopped or done.
    const auto renderBand = [&](int band, BandBuffers& buffers) {
        auto& rgba = buffers.rgba;
        auto& captured = buffers.captured;
        auto& gridFootprints = buffers.gridFootprints;
        // Each thread works from its own copies of what is read at every sample: records
        // shared from this frame's stack would sit next to the data the calling thread writes
        // at every sample, and the threads would stall each other on those cache lines.
        const Camera view = camera;
        cvl::HostCamera ownCamera = hostCamera;
        cvl::HostShader ownShader = shaderRecord;
        const FrameContext ownContext = context;
        CapturedRay capture{};
        FrameContext captureContext = context;
        captureContext.trace = captureRay;
        captureContext.world = &capture;
        const auto shade = lens.shader;
        const std::uint32_t* block = frame.parameterBlock.data();
        const int samples = frame.samples;
        SampleState state{};
        state.host.camera = &ownCamera;
        state.host.shader = &ownShader;
        state.host.rayOrigin = view.position;
        state.frame = &ownContext;

        const auto pinholeAt = [&](float px, float py) {
            const HostVector pinhole{px * view.aperture * 0.5f,
                                     py * view.aperture * 0.5f / ownCamera.aspectRatio,
                                     -view.focalLength};
            return view.toWorld.apply(pinhole);
        };
        const int top = band * bandRows;
        const int bottom = std::min(height, top + bandRows);

        // The capture pass asks the lens where the rays of pixel centres go, on a grid of
        // every other pixel (and the last column and row): the differences between neighbours
        // on the grid give the footprints at its points, and each pixel's footprint is blended
        // from the points around it. (Blending from both sides keeps a footprint taken at a
        // nearby point from turning with the sphere, which near a pole would stretch it.)
        // Footprints change slowly across a frame, and the grid costs a quarter of the calls.
        const CapturedRay none{{0.0f, 0.0f, 0.0f}, false};
        const int lastColumn = (width - 1 + footprintStride - 1) / footprintStride;
        const int lastRow = (height - 1 + footprintStride - 1) / footprintStride;
        // Pixel position of grid point i along an axis of n pixels whose last point is last.
        const auto gridAt = [](int i, int last, int n) {
            return i < last ? i * footprintStride : n - 1 + (i - last) * footprintStride;
        };
        const int gridColumns = lastColumn + 2;
        const int firstGridRow = top / footprintStride;
        const int lastGridRow = (bottom - 1) / footprintStride + 1;
        if (frame.footprints) {
            const int capturedRows = lastGridRow - firstGridRow + 3;
            captured.resize(size_t(gridColumns) * size_t(capturedRows));
            SampleState probe = state;
            probe.frame = &captureContext;
            for (int j = firstGridRow - 1; j <= lastGridRow + 1; ++j) {
                CapturedRay* row = &captured[size_t(j - firstGridRow + 1) * gridColumns];
                const int y = gridAt(j, lastRow, height);
                for (int i = 0; i < gridColumns; ++i) {
                    row[i].traced = false;
                    if (j < 0 || j > lastRow || i > lastColumn) {
                        continue;
                    }
                    probe.host.rayDirection = pinholeAt(
                        (float(gridAt(i, lastColumn, width)) + 0.5f) / float(width) * 2.0f - 1.0f,
                        1.0f - (float(y) + 0.5f) / float(height) * 2.0f);
                    capture.traced = false;
                    HostColor ignored{};
                    shade(&ignored, &probe.host, block);
                    row[i] = capture;
                }
            }
            gridFootprints.resize(size_t(gridColumns) * size_t(lastGridRow - firstGridRow + 1));
            for (int j = firstGridRow; j <= lastGridRow; ++j) {
                const CapturedRay* here = &captured[size_t(j - firstGridRow + 1) * gridColumns];
                GridFootprint* out = &gridFootprints[size_t(j - firstGridRow) * gridColumns];
                const float up = float(gridAt(j, lastRow, height) - gridAt(j - 1, lastRow, height));
                const float down =
                    float(gridAt(j + 1, lastRow, height) - gridAt(j, lastRow, height));
                for (int i = 0; i < gridColumns; ++i) {
                    const CapturedRay& left = i > 0 ? here[i - 1] : none;
                    const CapturedRay& right = i + 1 < gridColumns ? here[i + 1] : none;
                    const float toLeft =
                        float(gridAt(i, lastColumn, width) - gridAt(i - 1, lastColumn, width));
                    const float toRight =
                        float(gridAt(i + 1, lastColumn, width) - gridAt(i, lastColumn, width));
                    out[i].alongX = change(left, here[i], right, toLeft, toRight);
                    out[i].alongY =
                        change(here[i - gridColumns], here[i], here[i + gridColumns], up, down);
                    out[i].known = here[i].traced;
                }
            }
        }

        resizeOrRefuse(rgba, size_t(width) * size_t(bottom - top) * 4, "a band of the frame");
        // Each sample covers one cell of its pixel's grid of samples.
        const float perSampleX = 1.0f / float(columns);
        const float perSampleY = 1.0f / float(rows);
        for (int y = top; y < bottom; ++y) {
            float* row = rgba.data() + size_t(y - top) * width * 4;
            const int j = y / footprintStride;
            const GridFootprint* above =
                frame.footprints ? &gridFootprints[size_t(j - firstGridRow) * gridColumns]
                                 : nullptr;
            const int rowAbove = gridAt(j, lastRow, height);
            const float down =
                float(y - rowAbove) / float(gridAt(j + 1, lastRow, height) - rowAbove);
            for (int x = 0; x < width; ++x) {
                if (above != nullptr) {
                    const int i = x / footprintStride;
                    const int columnLeft = gridAt(i, lastColumn, width);
                    const float across = float(x - columnLeft) /
                                         float(gridAt(i + 1, lastColumn, width) - columnLeft);
                    const GridFootprint* corners[4] = {&above[i], &above[i + 1],
                                                       &above[i + gridColumns],
                                                       &above[i + gridColumns + 1]};
                    const float weights[4] = {(1 - across) * (1 - down), across * (1 - down),
                                              (1 - across) * down, across * down};
                    HostVector alongX{0, 0, 0}, alongY{0, 0, 0};
                    float known = 0.0f;
                    for (int k = 0; k < 4; ++k) {
                        if (corners[k]->known && weights[k] > 0.0f) {
                            alongX = add(alongX, scaled(corners[k]->alongX, weights[k]));
                            alongY = add(alongY, scaled(corners[k]->alongY, weights[k]));
                            known += weights[k];
                        }
                    }
                    const float normalise = known > 0.0f ? 1.0f / known : 0.0f;
                    state.footprint.alongX = scaled(alongX, normalise * perSampleX);
                    state.footprint.alongY = scaled(alongY, normalise * perSampleY);
                }
                double sum[4] = {0, 0, 0, 0};
                for (int s = 0; s < samples; ++s) {
                    float sx = 0.5f, sy = 0.5f;
                    if (samples > 1) {
                        sx = (float(s % columns) + jitter(x, y, s, 0)) / float(columns);
                        sy = (float(s / columns) + jitter(x, y, s, 1)) / float(rows);
                    }
                    state.host.rayDirection =
                        pinholeAt((float(x) + sx) / float(view.width) * 2.0f - 1.0f,
                                  1.0f - (float(y) + sy) / float(view.height) * 2.0f);
                    HostColor color{0, 0, 0, 0};
                    shade(&color, &state.host, block);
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
        auto& bytes = slotBytes[size_t(band % slots)];  // this band's alone until delivered
        if (bytes.empty()) {
            resizeOrRefuse(bytes, sink.bytesPerRow * bandRows, "a band of the frame's file");
        }
        sink.finish(rgba.data(), bottom - top, bytes.data());
        const int done = rowsDone.fetch_add(bottom - top) + bottom - top;
        if (frame.progress) {
            frame.progress(done);
        }
    };

    // Takes the next band whose slot is free; -1 when there is none left or the frame stopped.
    const auto takeBand = [&](bool wait) {
        std::unique_lock<std::mutex> hold(lock);
        if (wait) {
            changed.wait(hold,
                         [&] { return stop || nextBand >= bands || nextBand < delivered + slots; });
        }
        if (stop || nextBand >= bands || nextBand >= delivered + slots) {
            return -1;
        }
        return nextBand++;
    };
    const auto markFinished = [&](int band) {
        std::lock_guard<std::mutex> hold(lock);
        slotBand[size_t(band % slots)] = band;
        changed.notify_all();
    };
    const auto work = [&] {
        try {
            BandBuffers buffers;
            for (int band = takeBand(true); band >= 0; band = takeBand(true)) {
                renderBand(band, buffers);
                markFinished(band);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads already started share the bands
        }
    }
    const auto stopAll = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        changed.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
    };
    // This thread delivers the bands in order, and renders them itself if no thread started.
    try {
        BandBuffers buffers;
        while (delivered < bands) {
            const int slot = delivered % slots;
            if (threads.empty()) {
                const int band = takeBand(false);
                if (band >= 0) {
                    renderBand(band, buffers);
                    markFinished(band);
                }
            }
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return slotBand[size_t(slot)] == delivered || failure; });
                if (failure) {
                    std::rethrow_exception(failure);
                }
            }
            const int top = delivered * bandRows;
            sink.deliver(slotBytes[size_t(slot)].data(), std::min(height, top + bandRows) - top);
            std::lock_guard<std::mutex> hold(lock);
            slotBand[size_t(slot)] = -1;
            ++delivered;
            changed.notify_all();
        }
    } catch (...) {
        stopAll();
        throw;
    }
    stopAll();
}

}  // namespace render
