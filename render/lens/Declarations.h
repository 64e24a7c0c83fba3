// The shader declarations shipped beside the library: which shaders it has, their versions,
// and their parameters in block order with types and defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/base/Error.h"

namespace render {

enum class ParameterType { Float, Bool };

struct ParameterDeclaration {
    std::string name;
    ParameterType type;
    std::uint32_t defaultWord;  // the 4-byte value as laid in the parameter block
};

struct ShaderDeclaration {
    std::string name;
    int version = 0;
    int line = 0;
    std::vector<ParameterDeclaration> parameters;

    // Index of the named parameter, or -1.
    int find(std::string_view parameter) const;
};

struct Declarations {
    std::vector<ShaderDeclaration> shaders;

    const ShaderDeclaration* find(std::string_view shader) const;
};

// Throws RenderError for malformed text; the message names the file and line.
Declarations parseDeclarations(std::string_view text, const std::string& fileName);

std::uint32_t floatWord(float value);

}  // namespace render
