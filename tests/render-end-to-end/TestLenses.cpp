// Lenses that do more with a sample than weigh what they trace, for the renderer's tests: a
// host may not take a shortcut that assumes otherwise. Bound to the host module by name, as
// the real library is.
#include <dlfcn.h>

#include "host/HostRecords.h"

#define TEST_LENS_EXPORT extern "C" __attribute__((visibility("default")))

using cvl::HostBoolean;
using cvl::HostColor;
using cvl::HostState;
using cvl::HostVector;

namespace {

using Trace = HostBoolean (*)(HostColor*, HostState*, const HostVector*, const HostVector*);
Trace trace = nullptr;

}  // namespace

TEST_LENS_EXPORT void miSetModuleHandle(void* module) {
    trace = reinterpret_cast<Trace>(dlsym(module, "mi_trace_eye"));
}

// The pinhole ray, its colour halved and lifted by a quarter.
TEST_LENS_EXPORT HostBoolean tinted(HostColor* result, HostState* state, const void*) {
    const HostBoolean traced = trace(result, state, &state->rayOrigin, &state->rayDirection);
    result->r = result->r * 0.5f + 0.25f;
    result->g = result->g * 0.5f + 0.25f;
    result->b = result->b * 0.5f + 0.25f;
    result->a = 1.0f;
    return traced;
}
TEST_LENS_EXPORT int tinted_version() {
    return 1;
}

// The pinhole ray and its mirror image, averaged.
TEST_LENS_EXPORT HostBoolean mirrored(HostColor* result, HostState* state, const void*) {
    HostColor other{};
    const HostVector mirror{-state->rayDirection.x, state->rayDirection.y, state->rayDirection.z};
    trace(result, state, &state->rayOrigin, &state->rayDirection);
    trace(&other, state, &state->rayOrigin, &mirror);
    result->r = (result->r + other.r) * 0.5f;
    result->g = (result->g + other.g) * 0.5f;
    result->b = (result->b + other.b) * 0.5f;
    result->a = (result->a + other.a) * 0.5f;
    return 1;
}
TEST_LENS_EXPORT int mirrored_version() {
    return 1;
}
