// The rotation and the lens mappings as pure functions: properties and round trips.
#include <cmath>

#include "lenses/Projection.h"
#include "tests/library/Harness.h"

namespace {

using namespace cvl;
using harness::closeTo;

// Copies the arguments so the pointer interface can be called with values and temporaries.
HostVector rotated(HostVector axis, HostVector v, float angle) {
    HostVector out;
    rotateAroundAxis(&axis, &v, &out, angle);
    return out;
}

// Summing in double keeps the check's own rounding well below the tolerances used.
double length(const HostVector& v) {
    return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
}

TEST(Rotation, IsRightHanded) {
    const float beta = 0.6f, alpha = -1.1f;
    const HostVector tilted = rotated({1, 0, 0}, {0, 0, -1}, beta);
    // A positive turn about +x carries the forward vector (0, 0, -1) towards +y, which is a
    // right-handed rotation.
    EXPECT_TRUE(closeTo(tilted, {0, std::sin(beta), -std::cos(beta)}, 1e-7));
    EXPECT_TRUE(closeTo(
        rotated({0, 1, 0}, tilted, alpha),
        {-std::cos(beta) * std::sin(alpha), std::sin(beta), -std::cos(beta) * std::cos(alpha)},
        1e-7));
}

TEST(Rotation, Properties) {
    const HostVector v{0.3f, -0.7f, 0.2f};
    const HostVector axes[] = {{0.2f, 0.9f, -0.4f}, {1, 0, 0}, {-3, 5, 0.5f}};
    for (const HostVector& axis : axes) {
        for (float angle : {0.0f, 0.4f, -2.5f, 3.1415927f, 7.0f}) {
            const HostVector out = rotated(axis, v, angle);
            // Rotation preserves length for each axis and angle, including 7, which is past a full
            // turn.
            EXPECT_NEAR(length(out), length(v), 1e-6);
            // Any positive length of the axis gives the result of its unit vector.
            for (float scale : {1e-3f, 0.5f, 3.0f, 1e4f}) {
                const HostVector scaled{axis.x * scale, axis.y * scale, axis.z * scale};
                EXPECT_TRUE(closeTo(rotated(scaled, v, angle), out, 1e-6));
            }
        }
        // A zero angle must give v back bit for bit, not just nearly.
        const HostVector unturned = rotated(axis, v, 0.0f);
        EXPECT_EQ(unturned.x, v.x);
        EXPECT_EQ(unturned.y, v.y);
        EXPECT_EQ(unturned.z, v.z);
    }
    // A zero axis leaves only the cosine term.
    const float angle = 0.8f;
    const float cosA = float(std::cos(double(angle)));
    // The zero axis leaves cos(0.8) times v, which is checked exactly against the float product.
    const HostVector scaled = rotated({0, 0, 0}, v, angle);
    EXPECT_EQ(scaled.x, cosA * v.x);
    EXPECT_EQ(scaled.y, cosA * v.y);
    EXPECT_EQ(scaled.z, cosA * v.z);
}

TEST(Rotation, KeepsUnitLengthForEveryFiniteAxis) {
    // Axes whose squares would underflow or overflow in float: a length taken from them
    // would be off, or zero, and the rotated vector would no longer be of unit length.
    const HostVector axes[] = {
        {-3e-22f, 1e-21f, 0}, {4e-44f, -3e-45f, 0}, {1e-45f, 1e-45f, 1e-45f},
        {7e-39f, 0, -2e-40f}, {3e38f, -3e38f, 0},   {1e20f, 3e-45f, 0},
    };
    // Both test vectors are unit length: 0.48² + 0.6² + 0.64² = 0.2304 + 0.36 + 0.4096 = 1.
    const HostVector forward{0, 0, -1};
    const HostVector v{0.48f, -0.6f, 0.64f};
    for (const HostVector& axis : axes) {
        // 2.6e15 checks that an angle far beyond 2·pi still yields a unit vector.
        for (float angle : {0.3f, 1.5707964f, -2.9f, 2.6e15f}) {
            EXPECT_NEAR(length(rotated(axis, forward, angle)), 1.0, 2e-7)
                << axis.x << " " << axis.y << " " << axis.z << " " << angle;
            EXPECT_NEAR(length(rotated(axis, v, angle)), length(v), 2e-7);
        }
    }
}

TEST(Rotation, OutMayBeTheInputOrTheAxis) {
    const HostVector axis{0.1f, 0.8f, 0.3f};
    const HostVector v{0.5f, 0.5f, -0.7f};
    const HostVector expected = rotated(axis, v, 1.3f);
    HostVector inPlace = v;
    // Writing over the input or the axis must match the separate-output result bitwise.
    rotateAroundAxis(&axis, &inPlace, &inPlace, 1.3f);
    HostVector overAxis = axis;
    rotateAroundAxis(&overAxis, &v, &overAxis, 1.3f);
    for (const HostVector& out : {inPlace, overAxis}) {
        EXPECT_EQ(out.x, expected.x);
        EXPECT_EQ(out.y, expected.y);
        EXPECT_EQ(out.z, expected.z);
    }
}

TEST(Projection, FisheyeRoundTrip) {
    for (float fov : {90.0f, 180.0f, 250.0f}) {
        for (float x = -0.95f; x < 1.0f; x += 0.1f) {
            for (float y = -0.95f; y < 1.0f; y += 0.15f) {
                const float r = std::sqrt(x * x + y * y);
                // The third component carries the radius r of (x, y); the inverse must recover x
                // and y within 2e-5 for fields of view below, at and beyond 180 degrees.
                const HostVector d = fisheyeDirectionFromCirclePosition({x, y, r}, fov);
                EXPECT_NEAR(length(d), 1.0, 2e-7);
                const CirclePosition back = circlePositionFromFisheyeDirection(d, fov);
                EXPECT_NEAR(back.x, x, 2e-5) << fov << " " << x << " " << y;
                EXPECT_NEAR(back.y, y, 2e-5) << fov << " " << x << " " << y;
            }
        }
    }
}

TEST(Projection, PanoramaRoundTrip) {
    // The ranges stay inside longitude (-pi, pi) and latitude (-pi/2, pi/2), where the inverse is
    // unique.
    for (float longitude = -3.1f; longitude < 3.14f; longitude += 0.2f) {
        for (float latitude = -1.5f; latitude < 1.55f; latitude += 0.1f) {
            const HostVector d = panoramaDirectionFromAngles({longitude, latitude});
            EXPECT_NEAR(length(d), 1.0, 2e-7);
            const PanoramaAngles back = panoramaAnglesFromDirection(d);
            EXPECT_NEAR(back.longitude, longitude, 2e-5);
            EXPECT_NEAR(back.latitude, latitude, 2e-5);
        }
    }
}

TEST(Projection, EdgeWeightsStayInUnitRange) {
    for (float width : {0.0f, 1e-30f, 0.25f, 1.0f}) {
        for (float distance : {-5.0f, -1e-20f, 0.0f, 0.1f, 0.3f, 2.0f}) {
            // Zero and tiny widths, with distances on both sides of the edge, must still give
            // weights in [0, 1].
            const float w = edgeFadeWeight(distance, width);
            EXPECT_TRUE(w >= 0.0f && w <= 1.0f) << distance << " " << width;
        }
    }
}

}  // namespace
