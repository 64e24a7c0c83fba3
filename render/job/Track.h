// Orientation over time, from the files stabilisers, trackers and compositors write.
#pragma once

#include <string>
#include <vector>

#include "render/base/Rotation.h"

namespace render {

// How a track file is read.
struct TrackReading {
    // A .chan file's rotation order, as the compositor names it (the first letter's axis turns
    // first): "ZXY" by default.
    std::string order = "ZXY";
    // The track records the world's turn in the camera, not the camera's in the world.
    bool inverted = false;
};

// Keys of orientation, each at a frame or a time, turned as --yaw, --pitch and --roll turn the
// camera. Between keys a turn is slerped; before the first and after the last it is held.
class OrientationTrack {
  public:
    // Reads and checks the track at path; throws RenderError (one line, naming option and
    // the line at fault).
    OrientationTrack(const std::string& path, const std::string& option,
                     const TrackReading& reading);

    // A turn at a time (seconds), as a video's own camera motion track records it.
    struct TimedTurn {
        double seconds;
        Matrix3 turn;
    };
    // Keys at the turns' times, which ascend. Throws RenderError (one line, after what) when
    // there are none or they do not ascend.
    OrientationTrack(const std::vector<TimedTurn>& turns, const std::string& what,
                     const TrackReading& reading);

    // Whether keys are at times (seconds) rather than frame numbers.
    bool timed() const { return timed_; }
    // The turn at a frame number, or at a time in seconds for a timed track.
    Matrix3 at(double when) const;

  private:
    struct Key {
        double when;
        double w, x, y, z;  // a unit quaternion
        double yaw;         // for a track of yaw alone
    };
    void addKey(double when, const Matrix3& turn, double yaw, const std::string& where);
    void readCsv(const std::string& text, const std::string& what);
    // Checks that there are keys, and turns them round for a track of the world's turn.
    void finish(const std::string& what, const TrackReading& reading);
    void readChan(const std::string& text, const std::string& what, const std::string& order);

    std::vector<Key> keys_;
    bool timed_ = false;
    // Keys of yaw alone turn as --yaw A:B does, the yaw interpolated, so that such a track
    // renders the very frames of that animation.
    bool yawAlone_ = true;
};

}  // namespace render
