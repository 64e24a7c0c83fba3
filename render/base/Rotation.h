// Turns given as a camera operator gives them.
#pragma once

#include <array>

#include "render/base/HostContext.h"

namespace render {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Yaw turns the view to the right, pitch up, roll tilts the camera's up to the right; degrees.
// The axes are x right, y up, and the camera looks down -z.
Matrix3 cameraMatrix(double yawDegrees, double pitchDegrees, double rollDegrees);
Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees);

// The turn of angle |v| radians about the axis v, right-handed.
Matrix3 angleAxisMatrix(double x, double y, double z);

Matrix3 operator*(const Matrix3& a, const Matrix3& b);
Matrix3 transposed(const Matrix3& m);
Rotation toRotation(const Matrix3& m);

}  // namespace render
