// Turns given as a camera operator gives them.
#pragma once

#include "render/base/HostContext.h"

namespace render {

// Yaw turns the view to the right, pitch up, roll tilts the camera's up to the right; degrees.
Rotation cameraRotation(float yawDegrees, float pitchDegrees, float rollDegrees);

}  // namespace render
