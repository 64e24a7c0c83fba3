#include "render/source/SourceProjections.h"

#include <algorithm>
#include <cmath>

#include "render/base/Numbers.h"

namespace render {
namespace {

double dot(const HostVector& a, const HostVector& b) {
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}

// The face's centre, its right (a) and its down (b), in the source's frame.
struct FaceAxes {
    HostVector centre, right, down;
};
constexpr FaceAxes faceAxes[cubeFaces] = {
    {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},    // right: back to its right
    {{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}},  // left: forward to its right
    {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},    // up: forward at its bottom
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},    // down: forward at its top
    {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},   // front
    {{0, 0, 1}, {-1, 0, 0}, {0, -1, 0}},   // back: left to its right
};

// r(theta) of each model, and its derivative.
double radiusAt(FisheyeLens lens, double theta) {
    switch (lens) {
        case FisheyeLens::Equidistant:
            return theta;
        case FisheyeLens::Equisolid:
            return 2.0 * std::sin(theta / 2.0);
        case FisheyeLens::Stereographic:
            return 2.0 * std::tan(theta / 2.0);
        case FisheyeLens::Orthographic:
            return std::sin(theta);
    }
    return theta;
}

double radiusChangeAt(FisheyeLens lens, double theta) {
    switch (lens) {
        case FisheyeLens::Equidistant:
            return 1.0;
        case FisheyeLens::Equisolid:
            return std::cos(theta / 2.0);
        case FisheyeLens::Stereographic: {
            const double c = std::cos(theta / 2.0);
            return 1.0 / (c * c);
        }
        case FisheyeLens::Orthographic:
            return std::cos(theta);
    }
    return 1.0;
}

}  // namespace

PlanePosition equirectPositionOf(const HostVector& direction) {
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const float scale = length > 0.0f ? 1.0f / length : 0.0f;
    const float x = direction.x * scale, y = direction.y * scale, z = direction.z * scale;
    const float longitude = std::atan2(x, -z);  // 0 forward, +pi/2 to the right
    const float latitude = std::asin(y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y));
    return {0.5f + longitude / (2.0f * float(pi)), 0.5f - latitude / float(pi)};
}

HostVector equirectDirectionOf(const PlanePosition& position) {
    const double longitude = (position.x - 0.5) * twoPi;
    const double latitude = (0.5 - position.y) * (twoPi / 2.0);
    return {float(std::cos(latitude) * std::sin(longitude)), float(std::sin(latitude)),
            float(-std::cos(latitude) * std::cos(longitude))};
}

PlanePosition equirectChangeOf(const HostVector& n, const HostVector& change) {
    // Only the change across the sphere moves the position.
    const double along = dot(n, change);
    const double cx = change.x - n.x * along, cy = change.y - n.y * along,
                 cz = change.z - n.z * along;
    const double ring = std::max(double(n.x) * n.x + double(n.z) * n.z, 1e-12);
    // d(longitude) = (-z dx + x dz) / (x^2 + z^2); d(latitude) = dy / sqrt(x^2 + z^2).
    return {(-n.z * cx + n.x * cz) / ring / twoPi, -cy / std::sqrt(ring) / (twoPi / 2.0)};
}

double fisheyeLargestField(FisheyeLens lens) {
    switch (lens) {
        case FisheyeLens::Stereographic:
            return 350.0;  // the rim runs off to infinity at 360
        case FisheyeLens::Orthographic:
            return 180.0;
        default:
            return 360.0;
    }
}

Fisheye fisheyeOf(FisheyeLens lens, double fieldDegrees) {
    Fisheye fisheye;
    fisheye.lens = lens;
    fisheye.halfField = fieldDegrees * (twoPi / 720.0);
    fisheye.rim = radiusAt(lens, fisheye.halfField);
    return fisheye;
}

double fisheyeAngleOf(const HostVector& d) {
    return std::atan2(std::sqrt(d.x * d.x + d.y * d.y), -d.z);
}

bool fisheyePositionOf(const Fisheye& fisheye, const HostVector& d, PlanePosition& position) {
    const double side = std::sqrt(double(d.x) * d.x + double(d.y) * d.y);
    const double theta = fisheyeAngleOf(d);
    if (!(theta <= fisheye.halfField)) {
        return false;
    }
    if (side == 0.0) {
        // On the axis: the centre, or looking straight back, anywhere on the rim of a lens
        // that sees all round.
        position = {d.z <= 0.0f ? 0.0 : 1.0, 0.0};
        return true;
    }
    const double r = radiusAt(fisheye.lens, theta) / fisheye.rim / side;
    position = {d.x * r, d.y * r};
    return true;
}

bool fisheyeDirectionOf(const Fisheye& fisheye, const PlanePosition& position,
                        HostVector& direction) {
    const double distance = std::sqrt(position.x * position.x + position.y * position.y);
    const double r = distance * fisheye.rim;
    double theta = 0.0;
    switch (fisheye.lens) {
        case FisheyeLens::Equidistant:
            theta = r;
            break;
        case FisheyeLens::Equisolid:
            theta = r <= 2.0 ? 2.0 * std::asin(r / 2.0) : -1.0;
            break;
        case FisheyeLens::Stereographic:
            theta = 2.0 * std::atan(r / 2.0);
            break;
        case FisheyeLens::Orthographic:
            theta = r <= 1.0 ? std::asin(r) : -1.0;
            break;
    }
    if (!(theta >= 0.0 && theta <= twoPi / 2.0)) {
        return false;
    }
    const double across = distance > 0.0 ? std::sin(theta) / distance : 0.0;
    direction = {float(position.x * across), float(position.y * across), float(-std::cos(theta))};
    return true;
}

PositionChange fisheyeChangeAt(const Fisheye& fisheye, const HostVector& n) {
    const double x = n.x, y = n.y, z = n.z;
    const double side = std::sqrt(x * x + y * y);
    if (side < 1e-9) {
        // On the axis the position moves as the direction's side does, at the model's rate
        // there.
        const double rate =
            radiusChangeAt(fisheye.lens, 0.0) / fisheye.rim / std::max(std::fabs(z), 1e-9);
        return {{rate, 0.0, 0.0}, {0.0, rate, 0.0}};
    }
    // The position is g(theta) (x, y) / side, with g = r / rim and theta = atan2(side, -z):
    // d(side) = (x dx + y dy) / side and d(theta) = (-z d(side) + side dz) / (side^2 + z^2).
    const double theta = fisheyeAngleOf(n);
    const double ux = x / side, uy = y / side;
    const double g = radiusAt(fisheye.lens, theta) / fisheye.rim / side;
    const double rate = radiusChangeAt(fisheye.lens, theta) / fisheye.rim / (side * side + z * z);
    // d(theta) as a row, then d(position) = rate d(theta) (ux, uy) + g ((dx, dy) - u d(side)).
    const double theta3[3] = {-z * ux, -z * uy, side};
    const double side3[3] = {ux, uy, 0.0};
    PositionChange change{};
    for (int k = 0; k < 3; ++k) {
        const double own[2] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0};
        change.x[k] = rate * theta3[k] * ux + g * (own[0] - ux * side3[k]);
        change.y[k] = rate * theta3[k] * uy + g * (own[1] - uy * side3[k]);
    }
    return change;
}

CubePosition cubePositionOf(const HostVector& d) {
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    CubeFace face;
    if (ax >= ay && ax >= az) {
        face = d.x > 0.0f ? CubeFace::Right : CubeFace::Left;
    } else if (ay >= az) {
        face = d.y > 0.0f ? CubeFace::Up : CubeFace::Down;
    } else {
        face = d.z < 0.0f ? CubeFace::Front : CubeFace::Back;
    }
    const FaceAxes& axes = faceAxes[int(face)];
    const double major = dot(axes.centre, d);
    return {face, dot(axes.right, d) / major, dot(axes.down, d) / major};
}

HostVector cubeDirectionOf(const CubePosition& p) {
    const FaceAxes& axes = faceAxes[int(p.face)];
    return {float(axes.centre.x + p.a * axes.right.x + p.b * axes.down.x),
            float(axes.centre.y + p.a * axes.right.y + p.b * axes.down.y),
            float(axes.centre.z + p.a * axes.right.z + p.b * axes.down.z)};
}

PlanePosition cubeChangeOf(CubeFace face, const HostVector& d, const HostVector& change) {
    const FaceAxes& axes = faceAxes[int(face)];
    const double major = dot(axes.centre, d);
    const double majorChange = dot(axes.centre, change) / (major * major);
    return {dot(axes.right, change) / major - dot(axes.right, d) * majorChange,
            dot(axes.down, change) / major - dot(axes.down, d) * majorChange};
}

double equiAngularOf(double a) {
    return 4.0 / pi * std::atan(a);
}

double cubeOfEquiAngular(double stored) {
    // (Two is half a turn past the face's centre: the plane never gets there.)
    return std::tan(std::clamp(stored, -1.99, 1.99) * pi / 4.0);
}

double equiAngularChangeAt(double a) {
    return 4.0 / pi / (1.0 + a * a);
}

}  // namespace render
