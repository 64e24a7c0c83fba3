// The lens calling convention, as a host keeps it: the library and the host interface module
// loaded privately, the library bound to the module, the shader's version checked against its
// declaration, the parameter block laid out with a connection word per parameter, connected
// parameters served their value of each frame, and the shader called once per sample with the
// host's state records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/base/Animated.h"
#include "render/base/Error.h"
#include "render/base/HostContext.h"
#include "render/lens/CameraRays.h"
#include "render/lens/Declarations.h"

namespace render {

// A lens parameter the command line sets, by its declared name: a value already read (a
// switch, or a number checked against its option's range), or text read as the declaration
// types the parameter (a float: a finite number, A:B animated; a bool: on or off).
struct LensSetting {
    std::string option;     // "--fov", "--param fadeWidth"
    std::string parameter;  // "fieldOfView"
    enum class Kind { Switch, Number, Declared } kind = Kind::Declared;
    bool on = false;   // a switch's value
    Animated value{};  // a number's value
    std::string text;  // a declared one's
};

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

// Parameter words laid out for every shader, whatever its declaration lists.
constexpr int parameterBlockWords = 64;

// A shader's parameters as the job sets them.
struct LensParameters {
    // parameterBlockWords words of parameters (the declared defaults, overridden by the job's
    // settings, then zeros), then as many connection words, one per parameter: nonzero for a
    // parameter the job animates, whose value the host serves per frame. The padding keeps a
    // shader that reads more parameters than its declaration lists inside the block.
    std::vector<std::uint32_t> block;
    std::vector<Animated> values;  // each declared parameter's value over the frames
    int count = 0;                 // declared parameters

    bool animated() const;
    // The values served for frame f: one word per parameter, the block's own where it is not
    // connected.
    std::vector<std::uint32_t> valuesAt(int frame, const FrameRange& sequence) const;
};

// The parameters the job gives the shader. Throws RenderError for a setting the shader does
// not declare, declares with another type, or whose text its type does not read.
LensParameters lensParameters(const ShaderDeclaration& shader,
                              const std::vector<LensSetting>& settings,
                              const std::string& declarationsPath);

// One thread's means of calling a lens for a frame. It works from its own copies of every
// record read at each sample: records shared between threads would sit next to the data each
// thread writes at every sample, and the threads would stall each other on those cache lines.
class LensCaller {
  public:
    LensCaller(const Lens& lens, const Camera& camera, const FrameContext& context);
    LensCaller(const LensCaller&) = delete;
    LensCaller& operator=(const LensCaller&) = delete;

    // Calls the shader for the eye ray in direction, traced with footprint.
    HostColor call(const HostVector& direction, const RayFootprint& footprint) {
        state_.host.rayDirection = direction;
        state_.footprint = footprint;
        HostColor color{0.0f, 0.0f, 0.0f, 0.0f};
        shader_(&color, &state_.host, block_);
        return color;
    }

    // Calls the shader for the eye ray in direction with another world to trace in (the
    // footprint is then zero).
    HostColor callIn(const FrameContext& context, const HostVector& direction) {
        const FrameContext* own = state_.frame;
        state_.frame = &context;
        const HostColor color = call(direction, RayFootprint{});
        state_.frame = own;
        return color;
    }

  private:
    cvl::HostCamera camera_{};
    cvl::HostShader shaderRecord_{};
    FrameContext context_{};
    SampleState state_{};
    decltype(Lens::shader) shader_;
    const std::uint32_t* block_;
};

}  // namespace render
