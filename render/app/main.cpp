// corvala-render: a command-line renderer that hosts a lens library exactly as a production
// renderer would, and renders the built-in scene, or a source (a panorama, fisheye, dual
// fisheye or cube map, one or a sequence), through one of its lenses.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "render/app/CommandLine.h"
#include "render/base/Platform.h"
#include "render/base/Rotation.h"
#include "render/base/SafeFiles.h"
#include "render/base/ThreadPool.h"
#include "render/frame/Renderer.h"
#include "render/image/ImageFiles.h"
#include "render/job/Job.h"
#include "render/lens/LensCall.h"
#include "render/scene/World.h"
#include "render/source/Environment.h"

namespace {

using namespace render;

constexpr int badInput = 2;
// The most a still view's rays may take; a larger view asks the lens at every frame.
constexpr size_t stillViewBytes = size_t(1) << 30;

// Exposure and an opaque background, applied to premultiplied linear light.
void grade(float* rgba, size_t pixels, float scale, const HostColor* background) {
    if (scale == 1.0f && background == nullptr) {
        return;
    }
    for (size_t i = 0; i < pixels; ++i) {
        float* p = &rgba[i * 4];
        p[0] *= scale;
        p[1] *= scale;
        p[2] *= scale;
        if (background != nullptr) {
            const float uncovered = 1.0f - std::fmin(1.0f, std::fmax(0.0f, p[3]));
            p[0] += background->r * uncovered;
            p[1] += background->g * uncovered;
            p[2] += background->b * uncovered;
            p[3] = 1.0f;
        }
    }
}

class Progress;
Progress* shownProgress = nullptr;  // cleared before an error is printed

class Progress {
  public:
    Progress(long long total, bool shown) : total_(total), shown_(shown), start_(clock::now()) {}

    void update(long long done) {
        if (!shown_ || !lock_.try_lock()) {
            return;
        }
        const double seconds = elapsed();
        if (done == total_ || seconds - lastShown_ > 0.1) {
            lastShown_ = seconds;
            const double fraction = double(done) / total_;
            const int filled = int(fraction * 30);
            const double left = fraction > 0 ? seconds / fraction - seconds : 0.0;
            setProgressShowing(true);
            std::fprintf(stderr, "\r[%.*s%.*s] %3d%%  %.1f s left ", filled,
                         "##############################", 30 - filled,
                         "..............................", int(fraction * 100), left);
            std::fflush(stderr);
        }
        lock_.unlock();
    }

    // A bar left by an error is cleared as the error unwinds, before the message is printed.
    ~Progress() {
        finish();
        if (shownProgress == this) {
            shownProgress = nullptr;
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Clears the bar's line, so that what follows (the summary, an error) starts clean.
    void finish() {
        if (shown_) {
            std::lock_guard<std::mutex> hold(lock_);
            std::fprintf(stderr, "\r%60s\r", "");
            std::fflush(stderr);
            shown_ = false;
            setProgressShowing(false);
        }
    }

    double elapsed() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

  private:
    using clock = std::chrono::steady_clock;
    long long total_;
    bool shown_;
    clock::time_point start_;
    double lastShown_ = -1.0;
    std::mutex lock_;
};

// One line on standard error: control characters escaped, a runaway message cut.
void printError(const std::string& message) {
    if (shownProgress != nullptr) {
        shownProgress->finish();
    }
    const std::string line = printable(message, 1000);
    std::fprintf(stderr, "corvala-render: error: %s\n", line.c_str());
}

// What the renderer sets up once for a job: the lens with its parameters, and the camera.
struct Setup {
    Declarations declarations;
    const ShaderDeclaration* shader = nullptr;
    Lens lens;
    LensParameters parameters;
    Camera camera;
    // Whether the view is the same in every frame: nothing the lens sees is animated.
    bool still = false;
    // What the lens does with each sample of a still view, once asked.
    std::shared_ptr<const StillView> stillView;
};

// Refuses a job whose output would overwrite one of its inputs: each name is looked up once.
void checkOutputs(const Job& job) {
    std::map<platform::FileIdentity, std::string> inputs;  // what names each existing input
    const auto addInput = [&](const char* what, const std::string& path) {
        platform::FileIdentity identity;
        if (platform::identityOf(path, identity)) {
            inputs.emplace(identity, what);
        }
    };
    addInput("--library", job.library);
    addInput("--declarations", job.declarations);
    addInput("host module", job.hostModule);
    if (job.environment) {
        const int last = job.environmentSequence() ? job.chunk.last : job.chunk.first;
        for (int f = job.chunk.first; f <= last; ++f) {
            const std::string name = job.environmentFor(f);
            if (!namesSixFiles(job.source, name)) {
                addInput("--env", name);
                continue;
            }
            for (int face = 0; face < cubeFaces; ++face) {
                addInput("--env", faceFileName(job.source, name, CubeFace(face)));
            }
        }
    }
    for (int f = job.chunk.first; f <= job.chunk.last && !inputs.empty(); ++f) {
        const std::string output = job.outputFor(f);
        platform::FileIdentity identity;
        if (!platform::identityOf(output, identity)) {
            continue;
        }
        if (const auto input = inputs.find(identity); input != inputs.end()) {
            throw RenderError("--out " + quote(output) + " is the same file as the " +
                              input->second + " input");
        }
    }
}

// The surroundings of frame f, read as the command line names them, with the pool's help.
void readEnvironment(const Job& job, int f, std::optional<Environment>& environment,
                     ThreadPool& pool) {
    environment.reset();
    try {
        environment.emplace(job.environmentFor(f), job.source, job.pixelBudget, job.filter, pool);
    } catch (const OverPixelBudget& error) {
        throw RenderError(std::string("--env ") + error.what() + " (raise it with --max-pixels)");
    } catch (const RenderError& error) {
        const std::string frame =
            job.environmentSequence() ? "(frame " + std::to_string(f) + ") " : std::string();
        throw RenderError("--env " + frame + error.what());
    }
}

Setup prepare(const Job& job) {
    checkOutputs(job);
    requireRegularFile(job.library, "--library");
    Setup setup;
    setup.declarations = parseDeclarations(
        readSmallFile(job.declarations, "--declarations", 1 << 20), job.declarations);
    setup.shader = setup.declarations.find(job.lens);
    if (setup.shader == nullptr) {
        throw RenderError("--lens: unknown lens " + quote(job.lens) + " (not declared in " +
                          quote(job.declarations) + ")");
    }
    setup.parameters = lensParameters(*setup.shader, job.lensSettings, job.declarations);
    setup.still = !setup.parameters.animated() && !job.yaw.animated() && !job.pitch.animated() &&
                  !job.roll.animated() && job.viewCache;
    const bool panoramaLens = setup.shader->parameters.empty();
    setup.camera.width = job.width > 0 ? job.width : (panoramaLens ? 1024 : 512);
    setup.camera.height = job.height > 0 ? job.height : 512;
    try {
        checkPixelBudget("the default size ", setup.camera.width, setup.camera.height,
                         job.pixelBudget);
    } catch (const OverPixelBudget& error) {
        throw RenderError(error.what() + std::string(" (give --size)"));
    }
    setup.camera.position = job.environment ? HostVector{0.0f, 0.0f, 0.0f} : sceneEye;
    return setup;
}

// Renders frame f of the job into its file; rowsBefore rows of this run are done before it.
void renderJobFrame(const Job& job, Setup& setup, const Environment* environment, int f,
                    long long rowsBefore, ThreadPool& pool, Progress& progress) {
    FrameSettings frame;
    frame.samples = job.samples;
    frame.pool = &pool;
    frame.parameterBlock = setup.parameters.block.data();
    frame.connectedValues = setup.parameters.valuesAt(f, job.sequence);
    if (environment != nullptr) {
        frame.trace = traceEnvironment;
        frame.world = environment;
        frame.footprints = environment->filter() == EnvironmentFilter::Footprint;
    } else {
        frame.trace = traceScene;
    }
    Camera& camera = setup.camera;
    camera.toWorld = cameraRotation(job.yaw.at(f, job.sequence), job.pitch.at(f, job.sequence),
                                    job.roll.at(f, job.sequence));
    frame.progress = [&](int rows) { progress.update(rowsBefore + rows); };

    FrameWriter writer(job.outputFor(f), job.outputFormat, camera.width, camera.height);
    const float scale = std::exp2(job.exposure.at(f, job.sequence));
    const HostColor* background = job.background ? &*job.background : nullptr;
    FrameSink sink;
    sink.bytesPerRow = writer.bytesPerRow();
    sink.finish = [&](float* rgba, int firstRow, int rows, void* out) {
        grade(rgba, size_t(camera.width) * size_t(rows), scale, background);
        writer.convert(rgba, rows, out);
        writer.prepare(firstRow, out, rows);
    };
    sink.deliver = [&](const void* rows, int count) { writer.write(rows, count); };
    if (setup.still && !setup.stillView) {
        // Asked once, for every frame of the run; a lens that does more than weigh what it
        // traces is asked at every sample of every frame instead.
        setup.stillView = captureView(setup.lens, camera, frame, stillViewBytes);
        setup.still = setup.stillView != nullptr;
    }
    renderFrame(setup.lens, camera, frame, sink, setup.stillView.get());
    writer.commit();
}

int run(int argc, char** argv) {
    installFileSafety();
    const std::optional<Job> parsed = jobFromCommandLine(argc, argv);
    if (!parsed) {
        return 0;  // the help was asked for, and printed
    }
    const Job& job = *parsed;
    Setup setup = prepare(job);
    // The frames of this run: its chunk of the sequence, less those already done when asked.
    // A frame is done only when its file is whole: one cut short is rendered again. (One at a
    // time: the image library's TIFF reader swaps process-wide error handlers around a read.)
    enum Found : char { Missing, Whole, Broken };
    std::vector<Found> found(size_t(job.chunk.count()), Missing);
    for (int i = 0; job.skipExisting && i < job.chunk.count(); ++i) {
        const std::string out = job.outputFor(job.chunk.first + i);
        if (platform::kindOf(out) == platform::FileKind::Regular) {
            found[size_t(i)] =
                frameIsWhole(out, setup.camera.width, setup.camera.height, job.pixelBudget)
                    ? Whole
                    : Broken;
        }
    }
    std::vector<int> frames;
    for (int f = job.chunk.first; f <= job.chunk.last; ++f) {
        if (found[size_t(f - job.chunk.first)] != Whole) {
            frames.push_back(f);
        }
    }
    const int skipped = job.chunk.count() - int(frames.size());
    const long long broken = std::count(found.begin(), found.end(), Broken);
    const Camera& camera = setup.camera;
    setup.still = setup.still && frames.size() > 1;
    std::chrono::duration<double> took{};
    if (!frames.empty()) {
        // A sequence reads its sources frame by frame; a single source is read once. The next
        // frame's source is read (and its pyramids built) as one task of the pool while this
        // frame's bands are the others; the bands take the whole pool again when it is done.
        // (The pool goes before what its tasks write to.)
        std::optional<Environment> environment;
        std::optional<Environment> next;
        std::shared_ptr<ThreadPool::Task> reading;
        ThreadPool pool(std::min(job.threads, 2 * machineCores() + 2));
        if (job.environment) {
            readEnvironment(job, frames.front(), environment, pool);
        }
        // A folder that takes no files fails now.
        { const OutputFile probe(job.outputFor(frames.front())); }
        setup.lens = loadLens(job.library, job.hostModule, *setup.shader);

        const bool readAhead = job.environmentSequence() && pool.size() >= 2;
        const auto readNext = [&](size_t i) {
            if (readAhead && i < frames.size()) {
                reading = pool.submit([&, f = frames[i]] { readEnvironment(job, f, next, pool); });
            }
        };
        readNext(1);

        const bool showProgress = platform::standardErrorIsTerminal();
        Progress progress((long long)setup.camera.height * (long long)frames.size(), showProgress);
        shownProgress = &progress;
        const auto clockStart = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (job.environmentSequence() && i > 0) {
                if (reading) {
                    environment.reset();  // the last panorama goes before the next is taken
                    reading->wait();
                    reading.reset();
                    std::swap(environment, next);
                    readNext(i + 1);
                } else {
                    environment.reset();  // the last panorama goes before the next comes
                    readEnvironment(job, frames[i], environment, pool);
                }
            }
            renderJobFrame(job, setup, environment ? &*environment : nullptr, frames[i],
                           (long long)i * setup.camera.height, pool, progress);
        }
        progress.finish();
        shownProgress = nullptr;
        took = std::chrono::steady_clock::now() - clockStart;
    }
    const double seconds = took.count();
    const int rendered = int(frames.size());
    const double sampleCount = double(camera.width) * camera.height * job.samples * rendered;
    std::string skippedNote;
    if (skipped > 0) {
        skippedNote = ", " + std::to_string(skipped) + " already there";
    }
    if (broken > 0) {
        skippedNote += ", " + std::to_string(broken) + " found broken and rendered again";
    }
    std::printf(
        "corvala-render: %s %dx%d, %d sample%s per pixel, %d frame%s%s, %.2f s, %.2f M "
        "samples/s\n",
        job.lens.c_str(), camera.width, camera.height, job.samples, job.samples == 1 ? "" : "s",
        rendered, rendered == 1 ? "" : "s", skippedNote.c_str(), seconds,
        seconds > 0 ? sampleCount / seconds / 1e6 : 0.0);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw RenderError(std::string("cannot write the summary to standard output (") +
                          std::strerror(errno) + ")");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return badInput;
    } catch (const std::exception& error) {
        printError(error.what());
        return badInput;
    }
}
