#include "render/base/Rotation.h"

#include <cmath>

#include "render/base/Numbers.h"

namespace render {

Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees) {
    const double toRadians = pi / 180.0;
    const double yaw = -yawDegrees * toRadians;
    const double pitch = pitchDegrees * toRadians;
    const double roll = -rollDegrees * toRadians;
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double yawM[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double pitchM[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rollM[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    double yp[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) yp[i][j] += yawM[i][k] * pitchM[k][j];
    Rotation r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += yp[i][k] * rollM[k][j];
            r.m[i][j] = float(sum);
        }
    return r;
}

}  // namespace render
