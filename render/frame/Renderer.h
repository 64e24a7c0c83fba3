// Rendering frames through a lens: camera rays handed to the lens, footprints from the rays it
// traces, bands of rows rendered on several threads and handed on in order. A view that does
// not change from frame to frame asks the lens once and renders every frame from the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/base/Error.h"
#include "render/base/HostContext.h"
#include "render/lens/CameraRays.h"
#include "render/lens/LensCall.h"

namespace render {

class ThreadPool;
class ViewPlans;

struct FrameSettings {
    int samples = 1;
    // The threads that render the frame's bands, or capture its view.
    ThreadPool* pool = nullptr;
    // The lens's parameter block (see LensParameters) and this frame's values of its
    // connected parameters, one word per parameter.
    const std::uint32_t* parameterBlock = nullptr;
    std::vector<std::uint32_t> connectedValues;
    TraceFunction trace = nullptr;
    const void* world = nullptr;
    // Whether each sample's trace gets its footprint: the lens is then asked, once per pixel,
    // where the ray of each pixel centre goes.
    bool footprints = false;
    // The world's trace in two steps, if it has them: a still view then keeps where each of
    // its samples reads in plans (if given), and a later frame only reads.
    TracePlanner planner;
    ViewPlans* plans = nullptr;
    // Called now and then from the rendering threads with rows done so far.
    std::function<void(int rowsDone)> progress;
};

// Where a frame's rows go as they are rendered, in bands of rows.
struct FrameSink {
    size_t bytesPerRow = 0;
    // Turns a band of rendered rows from firstRow (premultiplied linear RGBA floats, which it
    // may change) into bytesPerRow bytes per row at out. Called from the rendering threads, in
    // any order.
    std::function<void(float* rgba, int firstRow, int rows, void* out)> finish;
    // Takes the finished bands in order from the top, on the calling thread, while later
    // bands are being rendered. What it throws stops the frame and reaches the caller.
    std::function<void(const void* rows, int count)> deliver;
};

// What a lens does with each sample of a view, kept so that frames of the same view need not
// ask it again (see captureView).
class StillView;

// Where each sample of a still view reads in its world, band by band of rows, kept from the
// frame that found it for the later ones, up to a number of bytes (bands past them find it
// again at each frame, to the same bytes). Plans hold while the world reads them alike: a
// world that reads otherwise (another size of image) needs them cleared.
class ViewPlans {
  public:
    explicit ViewPlans(size_t maxBytes) : maxBytes_(maxBytes) {}
    void clear();
    size_t bytes() const { return bytes_; }

    struct Band {
        bool kept = false;
        std::vector<std::uint32_t> words;
    };
    // The bands of a frame of that many; cleared if they were of another number.
    void prepare(size_t bands);
    Band& band(size_t index) { return bands_[index]; }
    // Keeps words as band's plan, if they fit.
    void keep(Band& band, const std::vector<std::uint32_t>& words);

  private:
    size_t maxBytes_;
    std::atomic<size_t> bytes_{0};
    std::vector<Band> bands_;
};

// Asks the lens, once, where every sample of the view goes: for each sample the direction it
// traces and the weight it gives what it traced, or that it leaves the sample transparent
// black. A lens keeps nothing from call to call, so its answer for a ray stands for every
// frame with the same parameters and camera. Null when the lens does anything else with a
// sample (traces twice, or from elsewhere, or changes the colour it traced otherwise than by
// one weight), or when the answers would take more than maxBytes. The world and trace of
// frame are not used.
std::shared_ptr<const StillView> captureView(const Lens& lens, const Camera& camera,
                                             const FrameSettings& frame, size_t maxBytes);

// Renders one frame into sink: through the lens, or from a still view captured with the same
// camera, samples and parameters (byte for byte the same frame).
void renderFrame(const Lens& lens, const Camera& camera, const FrameSettings& frame,
                 const FrameSink& sink, const StillView* still = nullptr);

}  // namespace render
