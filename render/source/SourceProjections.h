// The projections a source image can be in: for each, direction to position in the
// projection's own plane and back, and the change of position a change of direction makes
// (what a footprint is sized by). Pure functions, no image: directions are in the source's own
// frame, x to the right, y up and forward along -z, and need not be of unit length unless said.
#pragma once

#include "render/base/HostContext.h"

namespace render {

struct PlanePosition {
    double x;
    double y;
};

// The change of position with direction at one direction, as a matrix: a small change c of
// the direction moves the position by (x . c, y . c). Taken once, it sizes both of a
// footprint's axes.
struct PositionChange {
    double x[3];
    double y[3];

    PlanePosition of(const HostVector& c) const {
        return {x[0] * c.x + x[1] * c.y + x[2] * c.z, y[0] * c.x + y[1] * c.y + y[2] * c.z};
    }
};

// --- Equirectangular ---------------------------------------------------------------------
// x (u) runs round the whole turn from the back (0) through forward (0.5) to the back again,
// the right half to the right (+x); y (v) from straight up (0) to straight down (1).

PlanePosition equirectPositionOf(const HostVector& direction);
HostVector equirectDirectionOf(const PlanePosition& position);  // of unit length
// For a unit direction and a small change of it. Near the poles a small change turns u a long
// way.
PlanePosition equirectChangeOf(const HostVector& unitDirection, const HostVector& change);

// --- Fisheye -----------------------------------------------------------------------------
// A lens looking along -z whose picture has its right along +x and its up along +y. The
// position is in units of the image circle's radius, y up: the field of view's rim is at
// distance 1. theta is the angle from the lens's axis; each model is r(theta) up to a scale.

enum class FisheyeLens {
    Equidistant,    // r = theta: the library's fisheye, and most dome masters
    Equisolid,      // r = 2 sin(theta / 2): equal area, many real lenses
    Stereographic,  // r = 2 tan(theta / 2)
    Orthographic,   // r = sin(theta): 180 degrees at most
};
// Their names, in that order.
inline constexpr const char* fisheyeLensNames[] = {"equidistant", "equisolid", "stereographic",
                                                   "orthographic"};

struct Fisheye {
    FisheyeLens lens = FisheyeLens::Equidistant;
    double halfField = 0.0;  // radians: half the field of view
    double rim = 1.0;        // r(halfField), the circle's radius in the model's units
};

// The lens model with a field of view in degrees; the widest each model reaches is
// fisheyeLargestField.
Fisheye fisheyeOf(FisheyeLens lens, double fieldDegrees);
double fisheyeLargestField(FisheyeLens lens);

// The angle from the axis, radians, for a direction of any length but zero. (In float: to a
// ten-millionth of the angle, a hair of a pixel on the largest images, and several times
// faster than in double.)
double fisheyeAngleOf(const HostVector& direction);
// False for a direction outside the field of view.
bool fisheyePositionOf(const Fisheye& fisheye, const HostVector& direction,
                       PlanePosition& position);
// False past what the model reaches (outside the field of view is allowed where the model
// goes on, so that a footprint may reach over the rim).
bool fisheyeDirectionOf(const Fisheye& fisheye, const PlanePosition& position,
                        HostVector& direction);
PositionChange fisheyeChangeAt(const Fisheye& fisheye, const HostVector& unitDirection);
inline PlanePosition fisheyeChangeOf(const Fisheye& fisheye, const HostVector& unitDirection,
                                     const HostVector& change) {
    return fisheyeChangeAt(fisheye, unitDirection).of(change);
}

// --- Cube map ----------------------------------------------------------------------------
// Six faces of 90 degrees. On each, a runs to the face's right and b down, both -1 to 1 from
// edge to edge, as ffmpeg's v360 lays its faces out: the four sides upright, up with forward
// at its bottom, down with forward at its top.

enum class CubeFace { Right, Left, Up, Down, Front, Back };
constexpr int cubeFaces = 6;

struct CubePosition {
    CubeFace face;
    double a;
    double b;
};

CubePosition cubePositionOf(const HostVector& direction);
// Also for a and b past the face's edges, along the face's plane (not of unit length).
HostVector cubeDirectionOf(const CubePosition& position);
// The change of a and b on the given face, for a direction on it and a small change of it.
PlanePosition cubeChangeOf(CubeFace face, const HostVector& direction, const HostVector& change);

// --- Equi-angular cube map ----------------------------------------------------------------
// A face's a or b as an equi-angular face stores it: equal steps are equal angles seen from the
// cube's centre, -1 to 1 from edge to edge as on a plain face; back again (also past the
// edges, short of the face's plane running out); and the stored step per step of a at a.

double equiAngularOf(double a);
double cubeOfEquiAngular(double stored);
double equiAngularChangeAt(double a);

}  // namespace render
