/*
 * Builds an orientation track from a .chan or CSV file, or from timed turns handed in, and answers
 * the turn at any frame or time. Each reader turns its rows into matrices and passes them to
 * addKey, which demands strictly rising times and stores each turn as a unit quaternion beside a
 * yaw. finish then rejects an empty track and inverts every key if asked. at() finds the two keys
 * around a time and holds one of them, slerps between them or, for a track of yaw alone,
 * interpolates the yaw linearly.
 */
#include "render/job/Track.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "render/base/Error.h"
#include "render/base/Numbers.h"
#include "render/base/Paths.h"
#include "render/base/SafeFiles.h"

namespace render {
namespace {

// A track is text, one key a line: a day of 60 frames per second is 5 million lines.
constexpr std::size_t largestTrack = std::size_t(512) << 20;

// A right-handed turn about one axis (0 x, 1 y, 2 z).
Matrix3 axisTurn(int axis, double degrees) {
    // Degrees become radians; any axis other than 0 or 1 gives the turn about z.
    const double angle = degrees * pi / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    switch (axis) {
        case 0:
            return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
        case 1:
            return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
        default:
            return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
    }
}

// A turn as a quaternion; the w, x, y, z order matches the fields of Key.
struct Quaternion {
    double w, x, y, z;
};

// Recovers the quaternion of a rotation matrix. Each branch divides by s, taken from the trace
// when it is positive and otherwise from a largest diagonal term, so the square root's argument is
// at least 1 and s at least 2. For the identity the trace is 3, s = 2 * sqrt(4) = 4, and q = (1,
// 0, 0, 0).
Quaternion quaternionOf(const Matrix3& m) {
    Quaternion q{};
    const double trace = m[0][0] + m[1][1] + m[2][2];
    if (trace > 0) {
        const double s = 2.0 * std::sqrt(1.0 + trace);
        q = {s / 4, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = 2.0 * std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]);
        q = {(m[2][1] - m[1][2]) / s, s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = 2.0 * std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]);
        q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]);
        q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4};
    }
    return q;
}

// The rotation matrix of q, taken to be of unit length: slerp normalises its result, and a CSV's
// quaternion rows are normalised before they reach this.
Matrix3 matrixOf(const Quaternion& q) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// The turn a fraction t of the way from a to b, along the shorter arc.
Quaternion slerp(const Quaternion& a, Quaternion b, double t) {
    // The weights come from the angle between a and b as 4-vectors: for t = 0.5 and cosine 0 the
    // angle is pi/2, and both weights are sin(pi/4), about 0.707.
    double cosine = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    // q and -q are the same turn; flipping b when the dot product is negative makes the path take
    // the shorter arc.
    if (cosine < 0) {
        b = {-b.w, -b.x, -b.y, -b.z};
        cosine = -cosine;
    }
    double from = 1.0 - t, to = t;
    // When the keys are nearly equal, sin(angle) is close to zero, so the plain linear weights set
    // above are kept; the division by length below brings the result back to unit length.
    if (cosine < 0.9999999) {
        const double angle = std::acos(cosine), sine = std::sin(angle);
        from = std::sin((1.0 - t) * angle) / sine;
        to = std::sin(t * angle) / sine;
    }
    Quaternion q{from * a.w + to * b.w, from * a.x + to * b.x, from * a.y + to * b.y,
                 from * a.z + to * b.z};
    const double length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    return {q.w / length, q.x / length, q.y / length, q.z / length};
}

// Drops leading and trailing whitespace; a line of spaces alone comes back empty, which the
// readers treat as blank.
std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::isspace((unsigned char)text[first])) ++first;
    while (last > first && std::isspace((unsigned char)text[last - 1])) --last;
    return text.substr(first, last - first);
}

// On ' ', runs of whitespace separate fields and no field is empty. On any other separator each
// field is trimmed and empty ones are kept, so "1,,2," gives "1", "", "2", "".
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    if (separator == ' ') {
        while (in >> field) fields.push_back(field);
        return fields;
    }
    while (std::getline(in, field, separator)) fields.push_back(trimmed(field));
    // getline stops without a field after a final separator, so that trailing empty field is added
    // here.
    if (!line.empty() && line.back() == separator)
        fields.emplace_back();
    return fields;
}

// A field as a finite number, or one line naming it.
double numberIn(const std::string& field, const std::string& column, const std::string& where) {
    // strtod alone would take "12abc" as 12 and accept "inf" or "nan"; the checks below turn away
    // an empty field, trailing text, a value out of range and anything not finite.
    const char* start = field.c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so it is cleared first to tell a range error from one
    // left over.
    errno = 0;
    const double value = std::strtod(start, &end);
    if (field.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
        throw RenderError(where + printable(field, 40) + " is not a number (column " + column +
                          ")");
    }
    return value;
}

}  // namespace

OrientationTrack::OrientationTrack(const std::string& path, const std::string& option,
                                   const TrackReading& reading) {
    // Every message starts with the option and the quoted path.
    const std::string what = option + " " + quote(path) + ": ";
    const std::string text = readSmallFile(path, option, largestTrack);
    if (lowerExtension(path) == "chan") {
        readChan(text, what, reading.order);
    } else {
        readCsv(text, what);
    }
    finish(what, reading);
}

// These keys are already timed in seconds and carry full matrices, so the track is never one of
// yaw alone, and the yaw slot is left at 0.
OrientationTrack::OrientationTrack(const std::vector<TimedTurn>& turns, const std::string& what,
                                   const TrackReading& reading) {
    timed_ = true;
    yawAlone_ = false;
    for (const TimedTurn& turn : turns) {
        addKey(turn.seconds, turn.turn, 0.0, what);
    }
    finish(what, reading);
}

void OrientationTrack::finish(const std::string& what, const TrackReading& reading) {
    if (keys_.empty()) {
        throw RenderError(what + "no keys");
    }
    // Negating x, y and z of a unit quaternion gives its conjugate, the inverse turn, which is the
    // camera's turn in the world when the file recorded the world's in the camera; the yaw is
    // negated to match.
    if (reading.inverted) {
        for (Key& key : keys_) {
            key.x = -key.x, key.y = -key.y, key.z = -key.z;
            key.yaw = -key.yaw;
        }
    }
}

void OrientationTrack::addKey(double when, const Matrix3& turn, double yaw,
                              const std::string& where) {
    // Times must rise strictly: a repeat of the last time is refused, which keeps b.when - a.when
    // in at() from being zero, and the negated test also refuses a NaN time.
    if (!keys_.empty() && !(when > keys_.back().when)) {
        throw RenderError(where + "keys out of order (" + shortNumber(when) + " after " +
                          shortNumber(keys_.back().when) + ")");
    }
    const Quaternion q = quaternionOf(turn);
    keys_.push_back({when, q.w, q.x, q.y, q.z, yaw});
}

// The first non-blank line names the columns; number counts every line, blank ones too, so
// messages give the line as it stands in the file.
void OrientationTrack::readCsv(const std::string& text, const std::string& what) {
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> header;
    int number = 0;
    while (header.empty() && std::getline(lines, line)) {
        ++number;
        if (!trimmed(line).empty()) {
            header = split(trimmed(line), ',');
        }
    }
    // Header names are lowered so that Frame, YAW and yaw all match the lower-case names looked
    // up.
    for (std::string& name : header) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    }
    const auto column = [&](const char* name) {
        const auto found = std::find(header.begin(), header.end(), name);
        return found == header.end() ? -1 : int(found - header.begin());
    };
    // What the columns are: frames or times, and Euler angles, quaternions, or the Euler ZYX
    // angles of a stabiliser's export (timestamps in microseconds).
    enum class Form { Euler, Quaternion, Stabiliser } form;
    std::vector<const char*> names;
    double unit = 1.0;
    // A timestamp column without w means a stabiliser export, in microseconds. Otherwise a time
    // column makes the keys seconds, else frames; yaw present or w absent means Euler angles, and
    // only w without yaw means a quaternion. So "time,w,x,y,z" is a timed quaternion track, while
    // "frame,yaw,pitch,roll,w" is read as Euler.
    if (column("timestamp") >= 0 && column("w") < 0) {
        form = Form::Stabiliser;
        names = {"timestamp", "z", "y", "x"};
        unit = 1e-6;
        timed_ = true;
    } else {
        timed_ = column("time") >= 0;
        const char* key = timed_ ? "time" : "frame";
        if (column("yaw") >= 0 || column("w") < 0) {
            form = Form::Euler;
            names = {key, "yaw", "pitch", "roll"};
        } else {
            form = Form::Quaternion;
            names = {key, "w", "x", "y", "z"};
        }
    }
    // columns[i] is the index of names[i] in a row, so v[0] is always the frame or time and the
    // rest follow the order of names; any missing column fails before a single row is read.
    std::vector<int> columns;
    for (const char* name : names) {
        if (column(name) < 0) {
            throw RenderError(what + "no column " + name +
                              " (the first line names the columns: frame or time, then "
                              "yaw,pitch,roll or w,x,y,z)");
        }
        columns.push_back(column(name));
    }
    // Only an Euler track can be yaw alone, and it stays so only while every row has pitch and
    // roll of exactly 0.
    yawAlone_ = form == Form::Euler;
    while (std::getline(lines, line)) {
        ++number;
        if (trimmed(line).empty()) {
            continue;
        }
        const std::string where = what + "line " + std::to_string(number) + ": ";
        const std::vector<std::string> fields = split(trimmed(line), ',');
        // Five values hold the widest form: a key and w, x, y, z.
        double v[5] = {};
        for (size_t i = 0; i < columns.size(); ++i) {
            // A row too short to reach a needed column is an error; columns the header does not
            // name as needed are never read.
            if (size_t(columns[i]) >= fields.size()) {
                throw RenderError(where + "no value in column " + names[i]);
            }
            v[i] = numberIn(fields[size_t(columns[i])], names[i], where);
        }
        // Stabiliser timestamps become seconds: 1500000 microseconds gives 1.5.
        const double when = v[0] * unit;
        switch (form) {
            case Form::Euler:
                yawAlone_ = yawAlone_ && v[2] == 0.0 && v[3] == 0.0;
                // The yaw kept for interpolation is rounded to float, as an animated --yaw holds
                // it.
                addKey(when, cameraMatrix(v[1], v[2], v[3]), float(v[1]), where);
                break;
            case Form::Stabiliser:
                // Yaw about z, pitch about y, roll about x, in that order.
                addKey(when, cameraMatrix(v[1], v[2], v[3]), 0.0, where);
                break;
            case Form::Quaternion: {
                const double length =
                    std::sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3] + v[4] * v[4]);
                // A zero quaternion has no direction. Any other is normalised so that matrixOf
                // gets unit length: (2, 0, 0, 0) becomes (1, 0, 0, 0), no turn.
                if (!(length > 1e-9)) {
                    throw RenderError(where + "a quaternion of zero length");
                }
                const Quaternion q{v[1] / length, v[2] / length, v[3] / length, v[4] / length};
                addKey(when, matrixOf(q), 0.0, where);
                break;
            }
        }
    }
}

// Each row holds whitespace-separated frame, translation and rotation; only the frame and the
// three angles in degrees are used, blank lines are skipped and fields after the seventh are
// ignored. Keys are frame numbers, since timed_ stays false.
void OrientationTrack::readChan(const std::string& text, const std::string& what,
                                const std::string& order) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::vector<std::string> fields = split(line, ' ');
        if (fields.empty()) {
            continue;
        }
        const std::string where = what + "line " + std::to_string(number) + ": ";
        if (fields.size() < 7) {
            throw RenderError(where + "not frame tx ty tz rx ry rz");
        }
        static const char* const names[] = {"frame", "tx", "ty", "tz", "rx", "ry", "rz"};
        double v[7];
        for (int i = 0; i < 7; ++i) {
            v[i] = numberIn(fields[size_t(i)], names[i], where);
        }
        // (The first axis of the order turns first: it is the rightmost factor.)
        Matrix3 turn = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        for (const char axis : order) {
            // 'X', 'Y' and 'Z' give axes 0, 1 and 2, and v[4 + a] is then rx, ry or rz. Each later
            // letter multiplies on the left, so "ZXY" builds Ry * Rx * Rz.
            const int a = axis - 'X';
            turn = axisTurn(a, v[4 + a]) * turn;
        }
        yawAlone_ = false;
        addKey(v[0], turn, 0.0, where);
    }
}

// upper_bound gives the first key after when; a is the key before it, or the first key, and b is
// that key, or the last. With keys at 10 and 20, when 15 gives a = 10, b = 20 and a fraction of
// 0.5; when 5 gives a = b = the key at 10, and 25 gives a = b = the key at 20, so both ends are
// held.
Matrix3 OrientationTrack::at(double when) const {
    const auto after =
        std::upper_bound(keys_.begin(), keys_.end(), when,
                         [](double value, const Key& key) { return value < key.when; });
    const Key& a = after == keys_.begin() ? keys_.front() : *(after - 1);
    const Key& b = after == keys_.end() ? keys_.back() : *after;
    // A time on or before a takes a's own turn; this also covers a single key and a time exactly
    // on a key.
    if (&a == &b || when <= a.when) {
        return yawAlone_ ? cameraMatrix(float(a.yaw), 0.0f, 0.0f) : matrixOf({a.w, a.x, a.y, a.z});
    }
    // The yaw moves linearly, not along the shorter arc: from 0 to 270 degrees it passes 135
    // halfway, where a slerp would pass -45.
    if (yawAlone_) {
        // As an animated --yaw interpolates, in single precision, for the same frames.
        const float yaw = float(a.yaw) + (float(b.yaw) - float(a.yaw)) * float(when - a.when) /
                                             float(b.when - a.when);
        return cameraMatrix(yaw, 0.0f, 0.0f);
    }
    return matrixOf(
        slerp({a.w, a.x, a.y, a.z}, {b.w, b.x, b.y, b.z}, (when - a.when) / (b.when - a.when)));
}

}  // namespace render
