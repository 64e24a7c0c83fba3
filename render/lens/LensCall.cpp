/*
 * Loads a lens shader from its library and sets up what a render needs to call it. The parameter
 * block is parameterBlockWords words of values followed by as many flags, a nonzero flag marking a
 * parameter whose value changes per frame. lensParameters fills the block from declared defaults
 * and the settings, and valuesAt gives one frame's values. LensCaller gathers the camera's lens
 * values, the block's layout and the frame context into its state.
 */
#include "render/lens/LensCall.h"

#include <cfloat>

#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"
#include "render/base/Strict.h"

namespace render {
namespace {

// A load that fails becomes a RenderError naming the path and the platform's reason.
void* openPrivately(const std::string& path, const char* what) {
    std::string reason;
    void* module = platform::loadModule(path, reason);
    if (module == nullptr) {
        throw RenderError("cannot load the " + std::string(what) + " " + path + " (" + reason +
                          ")");
    }
    return module;
}

}  // namespace

// Both modules are loaded, then the library must export miSetModuleHandle, the shader under its
// declared name, and NAME_version. The built version is checked against the declaration before
// bind hands the library the host module.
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

    // The lens points at declaration, so the declaration must outlive it.
    Lens lens;
    lens.declaration = &declaration;
    lens.shader = reinterpret_cast<decltype(lens.shader)>(shader);
    return lens;
}

// A parameter is animated when its flag, in the block's second half, is set.
bool LensParameters::animated() const {
    for (int i = 0; i < count; ++i) {
        if (block[size_t(parameterBlockWords + i)] != 0) {
            return true;
        }
    }
    return false;
}

// The block's first half for one frame: an animated float gets its value at that frame as a float
// word, any other parameter keeps its block word, and words past count stay 0.
std::vector<std::uint32_t> LensParameters::valuesAt(int frame, const FrameRange& sequence) const {
    std::vector<std::uint32_t> words(size_t(parameterBlockWords), 0);
    for (int i = 0; i < count; ++i) {
        words[size_t(i)] = block[size_t(parameterBlockWords + i)] != 0
                               ? floatWord(values[size_t(i)].at(frame, sequence))
                               : block[size_t(i)];
    }
    return words;
}

// Starts from the declared defaults with every flag clear, then applies each setting in turn; a
// later setting of the same parameter replaces an earlier one, flag included.
LensParameters lensParameters(const ShaderDeclaration& shader,
                              const std::vector<LensSetting>& settings,
                              const std::string& declarationsPath) {
    LensParameters parameters;
    const int count = int(shader.parameters.size());
    // More parameters than the block has words could not be laid out.
    if (count > parameterBlockWords) {
        throw RenderError(quote(declarationsPath) + ": the shader \"" + shader.name +
                          "\" declares more than " + std::to_string(parameterBlockWords) +
                          " parameters");
    }
    parameters.count = count;
    parameters.values.assign(size_t(count), Animated{});
    parameters.block.assign(size_t(parameterBlockWords) * 2, 0);
    for (int i = 0; i < count; ++i) {
        parameters.block[size_t(i)] = shader.parameters[size_t(i)].defaultWord;
    }
    for (const LensSetting& setting : settings) {
        const int index = shader.find(setting.parameter);
        if (index < 0) {
            throw RenderError(setting.option + " does not apply to the lens \"" + shader.name +
                              "\"");
        }
        const ParameterType declared = shader.parameters[size_t(index)].type;
        // A setting of a known type, a switch or a float, must match the declared type, while a
        // Declared setting is text read by the declared type. With only two types, the message
        // names the declared type as the opposite of the one wanted.
        if (setting.kind != LensSetting::Kind::Declared) {
            const ParameterType needed = setting.kind == LensSetting::Kind::Switch
                                             ? ParameterType::Bool
                                             : ParameterType::Float;
            if (declared != needed) {
                const bool wantsBool = needed == ParameterType::Bool;
                throw RenderError(quote(declarationsPath) + ": " + shader.name + "'s parameter " +
                                  setting.parameter + " is declared " +
                                  (wantsBool ? "float" : "bool") + ", but " + setting.option +
                                  " sets a " + (wantsBool ? "bool" : "float"));
            }
        }
        // A bool is never animated: its word is 1 or 0 and its flag stays clear.
        if (declared == ParameterType::Bool) {
            const bool on = setting.kind == LensSetting::Kind::Declared
                                ? parseSwitch(setting.text, setting.option)
                                : setting.on;
            parameters.block[size_t(index)] = on ? 1u : 0u;
            continue;
        }
        // A float's block word holds its from value, and its flag says whether valuesAt must serve
        // it per frame.
        const Animated value =
            setting.kind == LensSetting::Kind::Declared
                ? parseAnimated(setting.text, setting.option, -FLT_MAX, FLT_MAX, true)
                : setting.value;
        parameters.values[size_t(index)] = value;
        parameters.block[size_t(index)] = floatWord(value.from);
        parameters.block[size_t(parameterBlockWords + index)] =
            value.animated() ? 1u : 0u;  // served per frame
    }
    return parameters;
}

// Only focal length, aperture and aspect ratio are taken from the camera; state_ then points at
// these members, and state_.frame at context_, which the host functions read.
LensCaller::LensCaller(const Lens& lens, const Camera& camera, const FrameContext& context)
    : context_(context), shader_(lens.shader), block_(context.parameterBlock) {
    camera_.focalLength = camera.focalLength;
    camera_.aperture = camera.aperture;
    camera_.aspectRatio = camera.aspectRatio();
    // The connection words follow the parameter words.
    shaderRecord_.connectionOffset = std::int32_t(parameterBlockWords * 4);
    state_.host.camera = &camera_;
    state_.host.shader = &shaderRecord_;
    state_.host.rayOrigin = camera.position;
    state_.frame = &context_;
}

}  // namespace render
