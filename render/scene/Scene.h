// The built-in scene the renderer's eye rays see when no source is given.
#pragma once

#include <string>
#include <vector>

#include "render/base/HostContext.h"

namespace render {

// Camera position in the built-in scene: eye height above the ground.
constexpr HostVector sceneEye{0.0f, 1.6f, 0.0f};

// A procedural scene: sky with a sun, a ground grid to the horizon, a coloured marker in each
// of the six axis directions from the eye, and a few shaded spheres.
bool traceScene(const void* world, const HostVector& origin, const HostVector& direction,
                const RayFootprint& footprint, HostColor* color);

// Colours of the six axis markers, for tests and the README.
struct AxisMarkers {
    static constexpr HostColor front{0.9f, 0.1f, 0.1f, 1.0f};  // -z, red
    static constexpr HostColor back{0.9f, 0.8f, 0.1f, 1.0f};   // +z, yellow
    static constexpr HostColor right{0.1f, 0.8f, 0.2f, 1.0f};  // +x, green
    static constexpr HostColor left{0.8f, 0.2f, 0.8f, 1.0f};   // -x, magenta
    static constexpr HostColor up{0.1f, 0.8f, 0.9f, 1.0f};     // +y, cyan
    static constexpr HostColor down{1.0f, 0.5f, 0.0f, 1.0f};   // -y, orange disc on the ground
};

}  // namespace render
