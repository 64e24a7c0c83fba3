/*
 * Colours one eye ray of a fixed procedural scene. traceScene finds the nearest of a fixed list of
 * spheres and the ground plane y = 0, then colours the hit. Ground hits get a grid, a disc under
 * the eye, shading and haze. Sphere hits are either self-lit markers or sun-and-sky shaded. Misses
 * get the sky gradient with the sun. Shadows come from one ray toward the sun, tested only against
 * non-emissive spheres. The world pointer and the footprint are ignored.
 */
#include "render/scene/Scene.h"

#include <cmath>

namespace render {
namespace {

struct Vec {
    float x, y, z;
};
Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(Vec a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
float dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec normalized(Vec a) {
    const float length = std::sqrt(dot(a, a));
    // A zero-length vector falls back to straight ahead (-z) instead of dividing by zero.
    return length > 0.0f ? a * (1.0f / length) : Vec{0.0f, 0.0f, -1.0f};
}
Vec vec(const HostVector& v) {
    return {v.x, v.y, v.z};
}
Vec vec(const HostColor& c) {
    return {c.r, c.g, c.b};
}
float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

struct Sphere {
    Vec centre;
    float radius;
    Vec albedo;
    bool emissive;  // markers glow in their own colour, so they read the same in any light
};

constexpr float markerDistance = 20.0f;
constexpr float markerRadius = 1.5f;

// Markers sit 20 units from the eye at eye height in four horizontal directions, plus one straight
// up; the downward marker is a ground disc drawn by ground() instead.
const Sphere spheres[] = {
    {{0.0f, sceneEye.y, -markerDistance}, markerRadius, vec(AxisMarkers::front), true},
    {{0.0f, sceneEye.y, markerDistance}, markerRadius, vec(AxisMarkers::back), true},
    {{markerDistance, sceneEye.y, 0.0f}, markerRadius, vec(AxisMarkers::right), true},
    {{-markerDistance, sceneEye.y, 0.0f}, markerRadius, vec(AxisMarkers::left), true},
    {{0.0f, sceneEye.y + markerDistance, 0.0f}, markerRadius, vec(AxisMarkers::up), true},
    {{-2.2f, 1.0f, -6.0f}, 1.0f, {0.85f, 0.85f, 0.85f}, false},
    {{2.4f, 0.7f, -4.5f}, 0.7f, {0.9f, 0.6f, 0.2f}, false},
    {{0.6f, 0.45f, -8.0f}, 0.45f, {0.2f, 0.4f, 0.9f}, false},
    {{-4.0f, 1.2f, 3.0f}, 1.2f, {0.3f, 0.75f, 0.35f}, false},
};

const Vec sunDirection = normalized({0.45f, 0.55f, -0.7f});
constexpr float downMarkerRadius = 0.4f;

// Distance along the ray to sphere s, or a negative number for a miss.
float hitSphere(const Sphere& s, Vec origin, Vec direction) {
    // Half-b quadratic that assumes direction is unit length. It returns the near root unless that
    // lies behind or within 1e-4 of the origin; then it returns the far root, which is positive
    // when the origin is inside the sphere.
    const Vec offset = origin - s.centre;
    const float b = dot(offset, direction);
    const float c = dot(offset, offset) - s.radius * s.radius;
    const float discriminant = b * b - c;
    if (discriminant < 0.0f) {
        return -1.0f;
    }
    const float root = std::sqrt(discriminant);
    const float near = -b - root;
    return near > 1e-4f ? near : -b + root;
}

bool inShadow(Vec point) {
    for (const Sphere& s : spheres) {
        // Markers cast no shadow.
        if (!s.emissive && hitSphere(s, point, sunDirection) > 1e-4f) {
            return true;
        }
    }
    return false;
}

Vec sky(Vec direction) {
    const float height = clamp01(direction.y);
    const Vec horizon{0.78f, 0.86f, 0.98f};
    const Vec zenith{0.18f, 0.38f, 0.85f};
    Vec colour = horizon * (1.0f - height) + zenith * height;
    const float toSun = dot(direction, sunDirection);
    // Dots above 0.9997 lie close to the sun and draw its solid disc; other sunward directions get
    // a tight glow (power 64).
    if (toSun > 0.9997f) {
        colour = {1.0f, 0.97f, 0.85f};  // the sun's disc
    } else if (toSun > 0.0f) {
        colour = colour + Vec{1.0f, 0.9f, 0.6f} * (0.35f * std::pow(toSun, 64.0f));
    }
    return colour;
}

Vec shade(Vec point, Vec normal, Vec albedo) {
    // The point is lifted 1e-3 along the normal so the shadow ray does not hit the surface it
    // starts on.
    const float sunLight =
        inShadow(point + normal * 1e-3f) ? 0.0f : std::fmax(0.0f, dot(normal, sunDirection));
    const float skyLight = 0.35f + 0.15f * normal.y;
    return albedo * (0.9f * sunLight + skyLight);
}

Vec ground(Vec point, float distance, Vec direction) {
    const float dx = point.x - sceneEye.x;
    const float dz = point.z - sceneEye.z;
    Vec albedo{0.45f, 0.45f, 0.42f};
    if (dx * dx + dz * dz < downMarkerRadius * downMarkerRadius) {
        albedo = vec(AxisMarkers::down);
    } else {
        // Grid lines one unit apart, widening with distance so they do not shimmer.
        const float width = 0.02f + 0.002f * distance;
        // Fractional part of the position in [0, 1); a texel is on a line near either cell edge.
        // At distance 10, width is 0.04.
        const float fx = point.x - std::floor(point.x);
        const float fz = point.z - std::floor(point.z);
        if (fx < width || fz < width || fx > 1.0f - width || fz > 1.0f - width) {
            albedo = {0.15f, 0.15f, 0.17f};
        }
    }
    const Vec lit = shade(point, {0.0f, 1.0f, 0.0f}, albedo);
    // Haze toward the horizon, so the grid meets the sky smoothly.
    const float haze = 1.0f - std::exp(-distance * 0.012f);
    // The sky is taken at zero height, the horizon colour, so distant ground fades into it.
    return lit * (1.0f - haze) + sky({direction.x, 0.0f, direction.z}) * haze;
}

}  // namespace

bool traceScene(const void*, const HostVector& rayOrigin, const HostVector& rayDirection,
                const RayFootprint&, HostColor* color) {
    const Vec origin = vec(rayOrigin);
    const Vec direction = normalized(vec(rayDirection));
    float nearest = 1e30f;
    const Sphere* hit = nullptr;
    for (const Sphere& s : spheres) {
        const float t = hitSphere(s, origin, direction);
        if (t > 0.0f && t < nearest) {
            nearest = t;
            hit = &s;
        }
    }
    // Only downward rays reach the plane. With origin.y 1.6 and direction.y -0.8, the distance is
    // 2.
    const float groundDistance = direction.y < 0.0f ? -origin.y / direction.y : -1.0f;
    Vec colour;
    // The ground wins only when it is nearer than every sphere hit.
    if (groundDistance > 0.0f && groundDistance < nearest) {
        colour = ground(origin + direction * groundDistance, groundDistance, direction);
    } else if (hit != nullptr) {
        const Vec point = origin + direction * nearest;
        const Vec normal = normalized(point - hit->centre);
        // Marker brightness runs from 0.75 at the rim to 1.0 facing the ray.
        colour = hit->emissive
                     ? hit->albedo * (0.75f + 0.25f * std::fmax(0.0f, -dot(normal, direction)))
                     : shade(point, normal, hit->albedo);
    } else {
        colour = sky(direction);
    }
    *color = {colour.x, colour.y, colour.z, 1.0f};
    // Every ray gets a colour, with alpha 1.
    return true;
}

}  // namespace render
