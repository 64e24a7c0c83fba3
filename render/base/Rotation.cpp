/*
 * Builds 3×3 rotation matrices in double precision, from an angle-axis vector or from camera yaw,
 * pitch and roll, combines and inverts them, and narrows the result to the float Rotation.
 */
#include "render/base/Rotation.h"

#include <cmath>

#include "render/base/Numbers.h"

namespace render {

Matrix3 operator*(const Matrix3& a, const Matrix3& b) {
    Matrix3 product{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            // Entry i,j is row i of a times column j of b, so a*b applied to a column vector
            // applies b first.
            for (int k = 0; k < 3; ++k) sum += a[i][k] * b[k][j];
            product[i][j] = sum;
        }
    return product;
}

Matrix3 angleAxisMatrix(double x, double y, double z) {
    const double angle = std::sqrt(x * x + y * y + z * z);
    // A zero vector has no axis to normalise, and no angle, so it is the identity rather than a
    // division by zero.
    if (angle == 0.0) {
        return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    }
    x /= angle, y /= angle, z /= angle;
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    // For the x axis at pi/2 (c=0, s=1, t=1) the rows are (1,0,0), (0,0,-1), (0,1,0), which sends
    // y to z, a right-handed turn.
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// A rotation's transpose is its inverse.
Matrix3 transposed(const Matrix3& m) {
    Matrix3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = m[j][i];
    return t;
}

Rotation toRotation(const Matrix3& m) {
    Rotation r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = float(m[i][j]);
    return r;
}

Matrix3 cameraMatrix(double yawDegrees, double pitchDegrees, double rollDegrees) {
    const double toRadians = pi / 180.0;
    // Yaw and roll are negated so that the right-handed turns about y and z match the operator's
    // sense: yaw 90 sends the forward (0,0,-1) to (1,0,0), the right.
    const double yaw = -yawDegrees * toRadians;
    const double pitch = pitchDegrees * toRadians;
    const double roll = -rollDegrees * toRadians;
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const Matrix3 yawM = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
    const Matrix3 pitchM = {{{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}}};
    const Matrix3 rollM = {{{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}}};
    // Roll about the view axis applies first, then pitch about x, then yaw about the vertical y.
    return (yawM * pitchM) * rollM;
}

Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees) {
    // The float angles widen to double, so the trigonometry and products run in double and are
    // narrowed only once.
    return toRotation(cameraMatrix(yawDegrees, pitchDegrees, rollDegrees));
}

}  // namespace render
