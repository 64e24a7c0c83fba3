// Loading a lens library the way a host does, and rendering frames through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render/Declarations.h"
#include "render/Error.h"
#include "render/HostContext.h"

namespace render {

// Folder of the running executable, with a trailing separator.
std::string executableFolder();
std::string folderOf(const std::string& path);

// A lens shader found in a loaded library, checked against its declaration.
struct Lens {
    const ShaderDeclaration* declaration = nullptr;
    // Every shader is called as a host calls shaders: (result, state, parameters). One that
    // takes no parameters ignores the third argument, which its caller pops.
    cvl::HostBoolean (*shader)(HostColor*, cvl::HostState*, const void*) = nullptr;
};

// Loads the library at libraryPath and the host interface module at hostModulePath (both
// privately), binds the library to the module and finds the shader. Throws RenderError for a
// missing file or export, or a version that differs from the declaration.
Lens loadLens(const std::string& libraryPath, const std::string& hostModulePath,
              const ShaderDeclaration& declaration);

struct Camera {
    int width = 0;
    int height = 0;
    float focalLength = 1.0f;
    float aperture = 2.0f;  // with focal length 1: a 90-degree pinhole across the width
    Rotation toWorld{};
    HostVector position{};
};

Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees);

// Parameter words laid out for every shader, whatever its declaration lists.
constexpr int parameterBlockWords = 64;

struct FrameSettings {
    int samples = 1;
    int threads = 1;
    // Lens parameter block: parameterBlockWords words of parameters (the declared ones, then
    // zeros), then as many connection words, one per parameter. The padding keeps a shader that
    // reads more parameters than its declaration lists inside the block.
    std::vector<std::uint32_t> parameterBlock;
    // This frame's values of the connected parameters (one word per parameter).
    std::vector<std::uint32_t> connectedValues;
    TraceFunction trace = nullptr;
    const void* world = nullptr;
    // Whether each sample's trace gets its footprint: the lens is then asked, once per pixel,
    // where the ray of each pixel centre goes.
    bool footprints = false;
    // Called now and then from the rendering threads with rows done so far.
    std::function<void(int rowsDone)> progress;
};

// Where a frame's rows go as they are rendered, in bands of rows.
struct FrameSink {
    size_t bytesPerRow = 0;
    // Turns a band of rendered rows (premultiplied linear RGBA floats, which it may change)
    // into bytesPerRow bytes per row at out. Called from the rendering threads, in any order.
    std::function<void(float* rgba, int rows, void* out)> finish;
    // Takes the finished bands in order from the top, on the calling thread, while later
    // bands are being rendered. What it throws stops the frame and reaches the caller.
    std::function<void(const void* rows, int count)> deliver;
};

// Renders one frame into sink.
void renderFrame(const Lens& lens, const Camera& camera, const FrameSettings& frame,
                 const FrameSink& sink);

}  // namespace render
