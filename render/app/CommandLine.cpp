/*
 * Turns the command line into a Job using CLI11, or into nothing when help was printed. optionRows
 * is one table that gives each option its name, syntax, help and an apply function. readOptions
 * registers the table with the parser and collects each row's text. jobFromCommandLine then
 * applies the rows in table order to a Reading, which holds the Job and the raw texts whose
 * meaning depends on other options. After that, checks for frames, animations, output and source
 * settle those texts, and cross-option rules refuse combinations that would silently do nothing,
 * before the library, host module and declaration paths are defaulted.
 */
#include "render/app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "render/base/Paths.h"
#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"
#include "render/base/Strict.h"
#include "render/base/ThreadPool.h"
#include "render/video/Video.h"

namespace render {
namespace {

// "#RRGGBB", an sRGB colour, as linear light.
HostColor parseColor(const std::string& text, const std::string& option) {
    // Exactly a '#' and six hex digits, checked before stoi runs, so the conversions below cannot
    // throw.
    const bool wellFormed =
        text.size() == 7 && text[0] == '#' &&
        text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (!wellFormed) {
        throw RenderError(option + ": " + quote(text) + " is not a colour #RRGGBB");
    }
    // Channel i reads the hex pair starting at 1 + 2i. For example, "#FF8000" gives 255, 128 and 0
    // over 255, that is 1.0, about 0.502 and 0. These are sRGB values that srgbToLinear turns into
    // linear light. Alpha is always 1.
    const auto channel = [&](int i) {
        return srgbToLinear(float(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16)) / 255.0f);
    };
    return {channel(0), channel(1), channel(2), 1.0f};
}

// Comma-separated numbers, between least and most of them, each in [low, high].
std::vector<double> parseNumbers(const std::string& text, const std::string& option, size_t least,
                                 size_t most, double low, double high) {
    // The loop reads up to most + 1 values, so one value too many is seen and refused by the count
    // check, not silently dropped. For example, "1,2,3,4,5" with most 4 stops after the fifth
    // value.
    std::vector<double> values;
    size_t begin = 0;
    while (values.size() <= most) {
        const size_t comma = text.find(',', begin);
        // For the last piece, comma is npos, and substr then takes the rest of the text.
        const double value = parseNumber(text.substr(begin, comma - begin), option);
        // Each value is range-checked as it is read, so an out-of-range value is reported before a
        // wrong count.
        if (value < low || value > high) {
            char range[96];
            std::snprintf(range, sizeof range, "[%g, %g]", low, high);
            throw RenderError(option + ": " + printable(text, 80) + " is out of range " + range);
        }
        values.push_back(value);
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    if (values.size() < least || values.size() > most) {
        throw RenderError(option + ": " + quote(text) + " is not " +
                          (least == most ? std::to_string(least)
                                         : std::to_string(least) + " to " + std::to_string(most)) +
                          " numbers separated by commas");
    }
    return values;
}

// Every frame of a run is looked at before the first is rendered (its file, its source): a run
// is bounded, and a longer sequence is rendered in chunks.
constexpr int framesPerRun = 1000000;

// "N" (frames 1 to N, when countFrom1) or "FIRST-LAST".
FrameRange parseFrameRange(const std::string& text, const std::string& option, bool countFrom1) {
    // A leading '-' or a "--" would otherwise split into an empty or misread piece. For example,
    // "-5" or "3--5" is refused here with a clearer message.
    if (text.rfind('-', 0) == 0 || text.find("--") != std::string::npos) {
        throw RenderError(option + ": " + quote(text) + " has a negative frame number");
    }
    const size_t dash = text.find('-');
    FrameRange range;
    // A single number N means frames 1 to N for --frames ("24" gives 1-24) but only frame N for
    // --chunk ("7" gives 7-7). A single N must be at least 1, while either end of FIRST-LAST may
    // be 0.
    if (dash == std::string::npos) {
        const int n = int(parseInteger(text, option, 1, lastFrameNumber));
        range.first = countFrom1 ? 1 : n;
        range.last = n;
        return range;
    }
    range.first =
        int(parseInteger(text.substr(0, dash), option + " first frame", 0, lastFrameNumber));
    range.last =
        int(parseInteger(text.substr(dash + 1), option + " last frame", 0, lastFrameNumber));
    // An equal first and last frame is a one-frame range, so "5-5" is accepted.
    if (range.last < range.first) {
        throw RenderError(option + ": " + quote(text) + " ends before it starts");
    }
    return range;
}

// "a, b, c or d".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // There is no separator before the first name, " or " before the last, and ", " between
        // the others. For example, {a, b, c} gives "a, b or c", {a, b} gives "a or b", and a
        // single name stands alone.
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return text;
}

// Sets of source projections: bit k for projection k.
constexpr unsigned bitOf(SourceProjection projection) {
    // The enumerator's value is the bit index, so every projection's value must stay below 32 for
    // the mask to fit.
    return 1u << unsigned(projection);
}
// The two cube layouts share the cube options.
constexpr unsigned cubes = bitOf(SourceProjection::Cube) | bitOf(SourceProjection::Eac);
constexpr unsigned fisheyes =
    bitOf(SourceProjection::Fisheye) | bitOf(SourceProjection::DualFisheye);

// Names come out in sourceProjectionNames' order, not in bit order.
std::string projectionNames(unsigned projections) {
    std::vector<std::string> names;
    for (const SourceProjectionName& p : sourceProjectionNames) {
        if (projections & bitOf(p.projection)) {
            names.emplace_back(p.name);
        }
    }
    return listed(names);
}

// What the options have set so far, and what waits until all of them are read.
struct Reading {
    Job job;
    // Raw texts kept until every option is read, because what they mean depends on others. For
    // example, --depth accepts different values for a video and for an image, and --env-fov's
    // range depends on --env-lens.
    std::optional<std::string> frames, chunk, size, depth, envLens, envFov, envFaceNames;
    std::optional<std::string> codec, crf, preset, fps, audio, outFormat;
    // Animated values, with their options, to be checked against the frames there are.
    std::vector<std::pair<std::string, Animated>> animated;
    // Set once any --env-* row is given, so a source option without --env can be refused at the
    // end.
    bool anySourceOption = false;
};

// Picks how readOptions registers a row with the parser and what text its apply function receives.
enum class Form {
    Value,     // --name VALUE
    Animated,  // --name VALUE, or A:B to animate
    Switch,    // --name, or --name on|off
    Flag,      // --name alone
    Repeated,  // --name VALUE, as often as wanted
};

using Apply = std::function<void(Reading& reading, const std::string& text, const char* name)>;

// One option: its name, its syntax and help, and how its text is read and what it sets. The
// rows are read in this order, and shown in it.
struct OptionRow {
    const char* name;
    const char* syntax;
    std::string help;
    Form form;
    Apply apply;
    // The default, shown in the help.
    const char* shownDefault = nullptr;
    // An --env-* option: the source projections it belongs to (see bitOf); 0 for any other.
    unsigned projections = 0;
};

// A lens parameter's option: a number, animated, in (low, high] (or [low, high]).
Apply lensNumber(const char* parameter, float low, float high, bool lowIncluded) {
    // lowIncluded false makes the range (low, high], so "--fov 0" is refused while "--fov 360" is
    // accepted. The value goes both into the lens settings and into animated, so its A:B form is
    // checked against the frames later.
    return [=](Reading& reading, const std::string& text, const char* name) {
        const Animated value = parseAnimated(text, name, low, high, lowIncluded);
        reading.animated.emplace_back(name, value);
        LensSetting setting;
        setting.option = name;
        setting.parameter = parameter;
        setting.kind = LensSetting::Kind::Number;
        setting.value = value;
        reading.job.lensSettings.push_back(setting);
    };
}
Apply lensSwitch(const char* parameter) {
    return [=](Reading& reading, const std::string& text, const char* name) {
        LensSetting setting;
        setting.option = name;
        setting.parameter = parameter;
        setting.kind = LensSetting::Kind::Switch;
        // parseSwitch reads the text readOptions supplies, which is "on" for a bare switch.
        setting.on = parseSwitch(text, name);
        reading.job.lensSettings.push_back(setting);
    };
}
// Any parameter the lens declares, by its declared name: NAME=VALUE, read as its declaration
// types it once the declarations are read.
void setParameter(Reading& reading, const std::string& text, const char* name) {
    // The parameter name is everything before the first '='. For example, "a=b=c" sets parameter
    // "a" to "b=c". An empty name ("=1") is refused, but an empty value is kept for the later
    // typed read.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw RenderError(std::string(name) + ": " + quote(text) + " is not NAME=VALUE");
    }
    const std::string parameter = text.substr(0, equals);
    LensSetting setting;
    // The option label carries the parameter name, cut to 80 printable characters, so later errors
    // say which --param was wrong.
    setting.option = std::string(name) + " " + printable(parameter, 80);
    setting.parameter = parameter;
    setting.kind = LensSetting::Kind::Declared;
    setting.text = text.substr(equals + 1);
    reading.job.lensSettings.push_back(setting);
}
// A camera value, animated, in degrees or stops.
Apply animatedValue(Animated Job::*value, float low, float high) {
    // Camera values always include their lower bound, so "--yaw -360" is accepted.
    return [=](Reading& reading, const std::string& text, const char* name) {
        reading.job.*value = parseAnimated(text, name, low, high, true);
        reading.animated.emplace_back(name, reading.job.*value);
    };
}
// Text kept for when the other options are read.
Apply keep(std::optional<std::string> Reading::*text) {
    // Only stores the text. Validation happens in the check functions once all options are known.
    return [=](Reading& reading, const std::string& value, const char*) { reading.*text = value; };
}
// A source's circle, circles[k]: X,Y,RADIUS[,ROLL].
Apply circle(int k) {
    // Three or four numbers, each within ±1e6. A missing roll defaults to 0, so "960,540,500"
    // gives a circle with roll 0. The radius test is written as !(r > 0) so that anything not
    // strictly positive is refused.
    return [=](Reading& reading, const std::string& text, const char* name) {
        const std::vector<double> v = parseNumbers(text, name, 3, 4, -1e6, 1e6);
        if (!(v[2] > 0.0)) {
            throw RenderError(std::string(name) + ": the radius must be more than 0");
        }
        reading.job.source.circles[k] = {v[0], v[1], v[2], v.size() > 3 ? v[3] : 0.0};
    };
}
// A source's turn, in degrees.
Apply sourceTurn(float SourceSettings::*angle) {
    return [=](Reading& reading, const std::string& text, const char* name) {
        // Exactly one number within [-360, 360], stored as float.
        reading.job.source.*angle = float(parseNumbers(text, name, 1, 1, -360.0, 360.0)[0]);
    };
}

// The rows are applied in table order and --env-projection comes before --env-faces and
// --env-face-turns. An explicit face order or turn set therefore overrides the EAC layout set
// here.
void setProjection(Reading& reading, const std::string& text, const char* name) {
    std::vector<std::string> names;
    for (const SourceProjectionName& p : sourceProjectionNames) {
        if (text == p.name) {
            reading.job.source.projection = p.projection;
            reading.job.projectionGiven = true;
            if (p.projection == SourceProjection::Eac) {
                reading.job.source.faceOrder = eacFaceOrder;
                reading.job.source.faceTurns = eacFaceTurns;
            }
            return;
        }
        names.emplace_back(p.name);
    }
    throw RenderError(std::string(name) + ": " + quote(text) + " is not " + listed(names));
}

void setLongitudes(Reading& reading, const std::string& text, const char* name) {
    const std::vector<double> v = parseNumbers(text, name, 2, 2, -360.0, 360.0);
    // The range must rise strictly and span at most 360 degrees. For example, "-90,90" spans 180,
    // while "170,-170" is refused because a range across the seam is not accepted.
    if (!(v[1] > v[0]) || v[1] - v[0] > 360.0) {
        throw RenderError(std::string(name) + ": " + quote(text) +
                          " is not a range from west to east of at most 360 degrees");
    }
    reading.job.source.longitudes[0] = v[0], reading.job.source.longitudes[1] = v[1];
    reading.job.source.rangeGiven = true;
}

void setLatitudes(Reading& reading, const std::string& text, const char* name) {
    const std::vector<double> v = parseNumbers(text, name, 2, 2, -90.0, 90.0);
    if (!(v[1] > v[0])) {
        throw RenderError(std::string(name) + ": " + quote(text) +
                          " is not a range from bottom to top");
    }
    reading.job.source.latitudes[0] = v[0], reading.job.source.latitudes[1] = v[1];
    reading.job.source.rangeGiven = true;
}

void setVideoStreams(Reading& reading, const std::string& text, const char* name) {
    std::vector<int>& streams = reading.job.videoStreams;
    // At most cubeFaces stream numbers, each a whole number from 0 to 99 and none repeated. For
    // example, "0,1" is accepted, while "1.5" or "0,0" is refused.
    for (const double v : parseNumbers(text, name, 1, cubeFaces, 0.0, 99.0)) {
        if (v != std::floor(v) ||
            std::find(streams.begin(), streams.end(), int(v)) != streams.end()) {
            throw RenderError(std::string(name) + ": " + quote(text) +
                              " is not a list of different stream numbers (0 the first)");
        }
        streams.push_back(int(v));
    }
}

// A map's file name, whose extension is the one its format has.
Apply mapFile(std::string MapFiles::*file, const char* extension) {
    return [=](Reading& reading, const std::string& text, const char* name) {
        // The extension is lowered, so "MAP.EXR" passes a ".exr" check.
        if ("." + lowerExtension(text) != extension) {
            throw RenderError(std::string(name) + ": " + quote(text) + " is not a " + extension +
                              " file (maps are 32-bit float)");
        }
        reading.job.maps.*file = text;
    };
}

// The text is split at the first comma. With no comma, y stays empty and fails the extension test.
// Two identical names are refused because one file would overwrite the other.
void setRemapFiles(Reading& reading, const std::string& text, const char* name) {
    const size_t comma = text.find(',');
    const std::string x = text.substr(0, comma);
    const std::string y = comma == std::string::npos ? "" : text.substr(comma + 1);
    if (lowerExtension(x) != "pgm" || lowerExtension(y) != "pgm" || x == y) {
        throw RenderError(std::string(name) + ": " + quote(text) + " is not two .pgm files, X,Y");
    }
    reading.job.maps.remapX = x;
    reading.job.maps.remapY = y;
}

std::string nonEmpty(const std::string& text, const char* name) {
    if (text.empty()) {
        throw RenderError(std::string(name) + ": the file name is empty");
    }
    return text;
}

// A track's file name, kept for when the run reads it.
Apply trackFile(std::string Job::*file) {
    return [=](Reading& reading, const std::string& text, const char* name) {
        reading.job.*file = nonEmpty(text, name);
    };
}

// Upper-casing and sorting must give exactly "XYZ", which proves each axis appears once. For
// example, "zxy" is stored as "ZXY", while "ZZY" sorts to "YZZ" and is refused.
void setTrackOrder(Reading& reading, const std::string& text, const char* name) {
    std::string order = text;
    std::transform(order.begin(), order.end(), order.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    std::string sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != "XYZ") {
        throw RenderError(std::string(name) + ": " + quote(text) +
                          " is not an order of the axes X, Y and Z (as ZXY)");
    }
    reading.job.trackReading.order = order;
}

// Position i of the text names the face stored at place i. The loop stops at the first unknown or
// repeated letter. For example, "fblrud" puts front first and right third. Faces already written
// stay set, but the throw that follows discards the whole job.
void setFaceOrder(Reading& reading, const std::string& order, const char* name) {
    const std::string letters = "rludfb";
    bool seen[cubeFaces] = {};
    bool wellFormed = order.size() == size_t(cubeFaces);
    for (size_t i = 0; wellFormed && i < order.size(); ++i) {
        const size_t face = letters.find(order[i]);
        wellFormed = face != std::string::npos && !seen[face];
        if (wellFormed) {
            seen[face] = true;
            reading.job.source.faceOrder[i] = CubeFace(face);
        }
    }
    if (!wellFormed) {
        throw RenderError(std::string(name) + ": " + quote(order) +
                          " is not the six faces r, l, u, d, f, b in some order");
    }
}

// Six characters, each 0 to 3, read as quarter turns by subtracting '0'. For example, "010000"
// turns the second place's face once.
void setFaceTurns(Reading& reading, const std::string& turns, const char* name) {
    if (turns.size() != size_t(cubeFaces) || turns.find_first_not_of("0123") != std::string::npos) {
        throw RenderError(std::string(name) + ": " + quote(turns) +
                          " is not six digits 0 to 3 (quarter turns clockwise)");
    }
    for (int i = 0; i < cubeFaces; ++i) {
        reading.job.source.faceTurns[size_t(i)] = turns[size_t(i)] - '0';
    }
}

// Reads at most six comma-separated names, stopping at an empty name or one that holds a path
// separator. After a sixth name that ends the text, begin is size + 1, so the final test refuses a
// seventh name as well as a trailing comma. For example, "r,l,u,d,f," stops with begin equal to
// the size and is refused.
void setFaceNames(Reading& reading, const std::string& text, const char* name) {
    std::array<std::string, cubeFaces>& names = reading.job.source.faceNames;
    size_t begin = 0;
    int face = 0;
    for (; face < cubeFaces && begin <= text.size(); ++face) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        names[size_t(face)] = text.substr(begin, comma - begin);
        if (names[size_t(face)].empty() ||
            names[size_t(face)].find_first_of("/\\") != std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    if (face != cubeFaces || begin != text.size() + 1) {
        throw RenderError(std::string(name) + ": " + quote(text) +
                          " is not six names separated by commas");
    }
    // The whole text is kept so the end of the run can check it against whether the --env name
    // names six files.
    reading.envFaceNames = text;
}

// Built once on first use and shared by readOptions and jobFromCommandLine, which match rows by
// index. The row order is therefore the order options are applied in and the order of the help.
// Each --env-* row's projections mask limits it to those source projections.
const std::vector<OptionRow>& optionRows() {
    using P = SourceProjection;
    static const std::vector<OptionRow> rows = {
        {"--lens", "NAME", "Lens shader: corvala or environmentLense", Form::Value,
         [](Reading& r, const std::string& text, const char*) { r.job.lens = text; }, "corvala"},
        {"--fov", nullptr, "Fisheye field of view in degrees, (0, 360]", Form::Animated,
         lensNumber("fieldOfView", 0.0f, 360.0f, false)},
        {"--radius", nullptr, "Image circle radius, fraction of half the width, (0, 100]",
         Form::Animated, lensNumber("circleRadius", 0.0f, 100.0f, false)},
        {"--clip", nullptr, "Transparent black outside the circle", Form::Switch,
         lensSwitch("clipCircle")},
        {"--fade-circle", nullptr, "Fade toward the circle's rim", Form::Switch,
         lensSwitch("fadeCircle")},
        {"--fade-frame", nullptr, "Fade toward the frame's edges", Form::Switch,
         lensSwitch("fadeFrame")},
        {"--fade-width", nullptr, "Width of both fades, [0, 10]", Form::Animated,
         lensNumber("fadeWidth", 0.0f, 10.0f, true)},
        {"--param", "NAME=VALUE",
         "Any parameter the lens declares (see corvala.decl), by its declared name: a float "
         "(A:B animates over --frames) or a bool (on|off); again for another",
         Form::Repeated, setParameter},
        {"--size", "WIDTHxHEIGHT", "Image size (default 512x512, panorama 1024x512)", Form::Value,
         keep(&Reading::size)},
        {"--samples", "N", "Samples per pixel, stratified, [1, 4096]", Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             // The limits are inclusive, so "--samples 4096" is accepted.
             r.job.samples = int(parseInteger(text, name, 1, 4096));
         },
         "1"},
        {"--threads", "N", "Rendering threads, [1, 1024] (default: all cores)", Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             r.job.threads = int(parseInteger(text, name, 1, 1024));
         }},
        {"--frames", "N|FIRST-LAST",
         "The sequence: N frames (1 to N), or frames FIRST to LAST; files are numbered "
         "NAME.0001.EXT, and animations run over the whole sequence",
         Form::Value, keep(&Reading::frames), "1"},
        {"--chunk", "A-B",
         "Render only frames A to B of the sequence, exactly as the whole run renders them (for "
         "a farm: one chunk per task)",
         Form::Value, keep(&Reading::chunk)},
        {"--no-view-cache", nullptr,
         "Ask the lens at every sample of every frame, even when the view does not change (for "
         "a lens whose rays depend on more than its parameters)",
         Form::Flag, [](Reading& r, const std::string&, const char*) { r.job.viewCache = false; }},
        {"--skip-existing", nullptr,
         "Leave frames whose file is already there (files appear only when complete)", Form::Flag,
         [](Reading& r, const std::string&, const char*) { r.job.skipExisting = true; }},
        {"--out-format", "nut|y4m",
         "With --out - (standard output): a NUT stream of RGB frames, or YUV4MPEG (default nut)",
         Form::Value, keep(&Reading::outFormat)},
        {"--out", "FILE", std::string("Output image: ") + writableFormats() + ", by extension",
         Form::Value, [](Reading& r, const std::string& text, const char*) { r.job.out = text; },
         "corvala.png"},
        {"--depth", "8|10|16|half|float",
         "Output depth: 8 or 16 (.png, .tif), half or float (.exr), float (.tif, .hdr); for a "
         "video, 8 or 10 (hevc, prores) or 16 (ffv1)",
         Form::Value, keep(&Reading::depth)},
        {"--codec", "h264|hevc|prores|hap|hapq|ffv1",
         "A video output's codec (default: h264 in .mp4, prores 422 HQ in .mov, ffv1 in .mkv)",
         Form::Value, keep(&Reading::codec)},
        {"--crf", "N", "H.264 and H.265: the constant rate factor, as the encoders take it (0-51)",
         Form::Value, keep(&Reading::crf)},
        {"--preset", "NAME", "H.264 and H.265: the encoder's preset (veryfast, medium, slow...)",
         Form::Value, keep(&Reading::preset)},
        {"--join", nullptr,
         "Join the chunk files of a video output (NAME.FIRST-LAST.EXT, written by runs with "
         "--chunk) into --out, in order and without encoding again; --frames names the whole "
         "sequence",
         Form::Flag, [](Reading& r, const std::string&, const char*) { r.job.join = true; }},
        {"--audio", "copy|none",
         "A video output's sound: the source video's, copied packet for packet over the frames "
         "rendered (when it has sound), or none",
         Form::Value, keep(&Reading::audio), "copy"},
        {"--fps", "RATE",
         "A video output's frame rate (30, 29.97, 30000/1001), when the source is not a video "
         "(whose own rate is kept)",
         Form::Value, keep(&Reading::fps), "30"},
        {"--env", "FILE",
         std::string("Image (") + readableFormats() +
             ") or video as the surroundings instead of the scene, in the projection "
             "--env-projection says; a name with %d or %04d reads image N for frame N; - reads "
             "a NUT or YUV4MPEG stream from standard input",
         Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             // An empty --env name is refused here. A non-empty name makes sourceName set, which
             // later checks use to tell whether there is a source.
             if (text.empty()) {
                 throw RenderError(std::string(name) + ": the file name is empty");
             }
             r.job.sourceName = text;
         }},
        {"--track", "FILE",
         "Turn the camera frame by frame as a track says (CSV frame|time,yaw,pitch,roll or "
         "frame|time,w,x,y,z; a stabiliser's timestamp,x,y,z; a compositor's .chan), before "
         "--yaw, --pitch and --roll",
         Form::Value, trackFile(&Job::track)},
        {"--env-track", "FILE",
         "Turn the source back frame by frame as a track of the turns of the camera that filmed "
         "it says (the formats of --track, or camm: the video's own camera motion track): a "
         "wobbling shot put level",
         Form::Value, trackFile(&Job::envTrack)},
        {"--track-order", "XYZ",
         "A .chan track's rotation order, the axis that turns first first (default ZXY)",
         Form::Value, setTrackOrder, "ZXY"},
        {"--track-invert", nullptr,
         "The tracks record the world's turn in the camera, not the camera's in the world",
         Form::Flag,
         [](Reading& r, const std::string&, const char*) { r.job.trackReading.inverted = true; }},
        {"--out-audio", "FILE.wav",
         "Also write the source video's sound over the frames rendered, starting on the first, "
         "as WAV: 48 kHz, 24-bit, the source's channels",
         Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             // Only the extension is checked here; the file itself is written later.
             if (lowerExtension(text) != "wav") {
                 throw RenderError(std::string(name) + ": " + quote(text) + " is not a .wav file");
             }
             r.job.soundOut = text;
         }},
        {"--out-audio-split", nullptr,
         "Write --out-audio as one mono file a channel: NAME_1.wav, NAME_2.wav ...", Form::Flag,
         [](Reading& r, const std::string&, const char*) { r.job.soundSplit = true; }},
        {"--export-stmap", "FILE.exr",
         "Also write the view's map into the --env source as a compositor's STMap: 32-bit float "
         "EXR, R and G the source position normalised from its bottom-left corner, A the "
         "coverage",
         Form::Value, mapFile(&MapFiles::stmap, ".exr")},
        {"--export-map-pixels", "FILE.exr",
         "Also write the view's map as source pixel coordinates (OpenCV's remap: 0 the first "
         "pixel's centre, from the top-left), 32-bit float EXR, A the coverage",
         Form::Value, mapFile(&MapFiles::pixels, ".exr")},
        {"--export-remap", "X.pgm,Y.pgm",
         "Also write the view's map as ffmpeg's remap filter takes it: two 16-bit PGMs of the "
         "nearest source column and row, 65535 where the view sees nothing",
         Form::Value, setRemapFiles},
        {"--env-streams", "N,N",
         "A video's picture streams (0 the first), side by side in this order as one picture, "
         "each frame beside the others' at its time: a camera's two lenses, or a cube's halves, "
         "stored as streams of their own",
         Form::Value, setVideoStreams},
        {"--env-projection", "equirect|fisheye|dual-fisheye|cube|eac",
         "What the --env image is: an equirectangular panorama (whole or part), a fisheye, two "
         "fisheyes side by side (front left, back right), or a cube map (one 3x2, 6x1 or 1x6 "
         "strip, or six files named with {face})",
         Form::Value, setProjection, "equirect", bitOf(P::Equirect) | fisheyes | cubes},
        {"--env-lens", "equidistant|equisolid|stereographic|orthographic",
         "The fisheye's projection (default equidistant, as the corvala lens draws)", Form::Value,
         keep(&Reading::envLens), nullptr, fisheyes},
        {"--env-fov", "DEGREES",
         "The fisheye's field of view in degrees (default 180; dual fisheye 190)", Form::Value,
         keep(&Reading::envFov), nullptr, fisheyes},
        {"--env-circle", "X,Y,RADIUS[,ROLL]",
         "The fisheye's (or dual fisheye's front lens's) image circle in pixels from the "
         "top-left corner, and its roll in degrees (default: centred in its image or half, "
         "touching its sides)",
         Form::Value, circle(0), nullptr, fisheyes},
        {"--env-back-circle", "X,Y,RADIUS[,ROLL]",
         "The dual fisheye's back lens's image circle, as --env-circle", Form::Value, circle(1),
         nullptr, bitOf(P::DualFisheye)},
        {"--env-longitudes", "WEST,EAST",
         "The longitudes of a partial panorama's left and right edges (0 forward, 90 right; "
         "default -180,180)",
         Form::Value, setLongitudes, nullptr, bitOf(P::Equirect)},
        {"--env-latitudes", "BOTTOM,TOP",
         "The latitudes of a partial panorama's bottom and top edges (default -90,90)", Form::Value,
         setLatitudes, nullptr, bitOf(P::Equirect)},
        {"--env-faces", "ORDER",
         "A cube strip's faces, row by row (right, left, up, down, front, back; default rludfb, "
         "as ffmpeg's v360 writes them)",
         Form::Value, setFaceOrder, nullptr, cubes},
        {"--env-face-turns", "DIGITS",
         "Quarter turns clockwise each place's face is stored with (default 000000)", Form::Value,
         setFaceTurns, nullptr, cubes},
        {"--env-face-names", "R,L,U,D,F,B",
         "What {face} becomes in six files' names (default right,left,up,down,front,back)",
         Form::Value, setFaceNames, nullptr, bitOf(P::Cube)},
        {"--env-yaw", "DEGREES",
         "Turn the source right, degrees, as --yaw turns the camera that filmed it", Form::Value,
         sourceTurn(&SourceSettings::yaw), nullptr, bitOf(P::Equirect) | fisheyes | cubes},
        {"--env-pitch", "DEGREES", "Turn the source up, degrees", Form::Value,
         sourceTurn(&SourceSettings::pitch), nullptr, bitOf(P::Equirect) | fisheyes | cubes},
        {"--env-roll", "DEGREES", "Tilt the source's up to the right, degrees", Form::Value,
         sourceTurn(&SourceSettings::roll), nullptr, bitOf(P::Equirect) | fisheyes | cubes},
        {"--filter", "footprint|bilinear",
         "Source lookup: footprint, filtered over each sample's footprint (the default), or "
         "bilinear, one tap per sample",
         Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             // Any text other than these two exact words is refused, so case matters.
             if (text != "footprint" && text != "bilinear") {
                 throw RenderError(std::string(name) + ": " + quote(text) +
                                   " is not footprint or bilinear");
             }
             r.job.filter = text == "bilinear" ? SourceFilter::Bilinear : SourceFilter::Footprint;
         }},
        {"--max-pixels", "N", "Largest image read or rendered, in pixels (default 268435456)",
         Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             // The budget can go up to 2^34 pixels. checkOutput weighs --size against it, and this
             // row comes after --size in the table but is still applied before checkOutput runs.
             r.job.pixelBudget = parseInteger(text, name, 1, 1LL << 34);
         }},
        {"--exposure", nullptr, "Scale linear light by 2^EV before output", Form::Animated,
         animatedValue(&Job::exposure, -64.0f, 64.0f)},
        {"--background", "#RRGGBB",
         "Opaque sRGB colour where the lens leaves transparency (default: none)", Form::Value,
         [](Reading& r, const std::string& text, const char* name) {
             r.job.background = parseColor(text, name);
         }},
        {"--yaw", nullptr, "Turn the camera right, degrees, [-360, 360]", Form::Animated,
         animatedValue(&Job::yaw, -360.0f, 360.0f)},
        {"--pitch", nullptr, "Turn the camera up, degrees, [-360, 360]", Form::Animated,
         animatedValue(&Job::pitch, -360.0f, 360.0f)},
        {"--roll", nullptr, "Tilt the camera's up to the right, degrees, [-360, 360]",
         Form::Animated, animatedValue(&Job::roll, -360.0f, 360.0f)},
        {"--library", "FILE", "Lens library (default: beside this program)", Form::Value,
         [](Reading& r, const std::string& text, const char*) { r.job.library = text; }},
        {"--declarations", "FILE", "Shader declarations (default: corvala.decl beside the library)",
         Form::Value,
         [](Reading& r, const std::string& text, const char*) { r.job.declarations = text; }},
    };
    // A reference to the static table, so the rows live for the whole program.
    return rows;
}

// The command line's text for each option given, by row; false when help was asked for.
bool readOptions(int argc, char** argv, std::vector<std::vector<std::string>>& given) {
    // Registers every row with CLI11, parses the command line, then copies each row's texts into
    // given at the row's index.
    CLI::App app{
        "Renders the built-in scene, or a panorama, fisheye or cube map, through a corvala lens.",
        "corvala-render"};
    const std::vector<OptionRow>& rows = optionRows();
    // Each row's text: one, or for a repeated option each given; a flag's is empty.
    std::vector<std::optional<std::string>> single(rows.size());
    // Repeated rows are bound directly into given[i], so given must be sized before registration.
    // The other rows go through single.
    given.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow& row = rows[i];
        CLI::Option* option = nullptr;
        switch (row.form) {
            // A flag has no value: the callback records presence as an empty text, which the flag
            // rows' apply functions ignore.
            case Form::Flag:
                option = app.add_flag_callback(
                    row.name, [&single, i] { single[i] = ""; }, row.help);
                break;
            case Form::Repeated:
                // CLI11 appends one string per occurrence, so "--param a=1 --param b=2" gives two
                // texts, applied in order.
                option = app.add_option(row.name, given[i], row.help)->type_name(row.syntax);
                break;
            // expected(0, 1) lets the switch stand alone or take one word.
            case Form::Switch:
                // A bare switch means on; "--clip off" still works.
                option = app.add_option(row.name, single[i], row.help)
                             ->expected(0, 1)
                             ->default_str("on")
                             ->option_text("[on|off]");
                break;
            case Form::Animated:
                // A:B animates a value from A to B over the frames.
                option =
                    app.add_option(row.name, single[i], row.help + "; A:B animates over --frames")
                        ->type_name("NUM|A:B");
                break;
            case Form::Value:
                option = app.add_option(row.name, single[i], row.help)->type_name(row.syntax);
                if (row.shownDefault != nullptr) {
                    option->default_str(row.shownDefault);
                }
                break;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // Prints the help, which lists the rows in table order. false tells the caller there is no
        // job.
        app.exit(help);
        return false;
    } catch (const CLI::ParseError& error) {
        // Only the first line of CLI11's message is kept, because every error here is one line.
        std::string message = error.what();
        if (const size_t newline = message.find('\n'); newline != std::string::npos) {
            message.resize(newline);
        }
        throw RenderError(message);
    }
    // Rows never given keep an empty list and are skipped by jobFromCommandLine.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (single[i]) {
            // (A bare switch leaves its value empty: on.)
            given[i] = {rows[i].form == Form::Switch && single[i]->empty() ? "on" : *single[i]};
        }
    }
    return true;
}

// What the source options say together: a field of view within the lens's.
void checkSource(Reading& reading) {
    // The position of the name in fisheyeLensNames is taken as the FisheyeLens value. The lens is
    // therefore set before --env-fov is checked against that lens's largest field.
    SourceSettings& source = reading.job.source;
    const bool fisheye = (bitOf(source.projection) & fisheyes) != 0;
    if (reading.envLens) {
        const auto found =
            std::find(std::begin(fisheyeLensNames), std::end(fisheyeLensNames), *reading.envLens);
        if (found == std::end(fisheyeLensNames)) {
            throw RenderError("--env-lens: " + quote(*reading.envLens) + " is not " +
                              listed({std::begin(fisheyeLensNames), std::end(fisheyeLensNames)}));
        }
        source.lens = FisheyeLens(found - std::begin(fisheyeLensNames));
    }
    if (reading.envFov) {
        const double largest = fisheyeLargestField(source.lens);
        source.field = parseNumber(*reading.envFov, "--env-fov");
        // The range is (0, largest]. For example, with a largest field of 180, "200" is refused
        // and "180" is accepted.
        if (!(source.field > 0.0 && source.field <= largest)) {
            char range[64];
            std::snprintf(range, sizeof range, "(0, %g]", largest);
            throw RenderError("--env-fov: " + printable(*reading.envFov, 80) + " is out of range " +
                              range + " for this lens");
        }
    } else if (fisheye && source.fieldOrDefault() > fisheyeLargestField(source.lens)) {
        throw RenderError("--env-lens: an " + *reading.envLens + " lens sees at most " +
                          std::to_string(int(fisheyeLargestField(source.lens))) +
                          " degrees (give --env-fov)");
    }
}

// The frames of the run, and the values animated over them.
void checkFrames(Reading& reading) {
    Job& job = reading.job;
    // With no --frames, the run is frame 1 alone. numbered decides whether files get frame
    // numbers: "--frames 24" and "--frames 5-5" are numbered, while "--frames 1" is not.
    const std::string frames = reading.frames.value_or("1");
    job.sequence = parseFrameRange(frames, "--frames", true);
    job.numbered = job.sequence.count() > 1 || frames.find('-') != std::string::npos;
    job.framesGiven = reading.frames.has_value();
    // Without --chunk, the chunk is the whole sequence, so the rest of the run can always render
    // job.chunk.
    job.chunk = job.sequence;
    if (reading.chunk) {
        job.chunk = parseFrameRange(*reading.chunk, "--chunk", false);
        // Both ends must be inside the sequence. For example, with --frames 100, "--chunk 90-110"
        // is refused.
        if (!job.sequence.holds(job.chunk.first) || !job.sequence.holds(job.chunk.last)) {
            throw RenderError("--chunk: " + *reading.chunk + " is not within the frames " +
                              std::to_string(job.sequence.first) + "-" +
                              std::to_string(job.sequence.last));
        }
    }
    // The limit is on the frames of this run, so a longer sequence can still be rendered in chunks
    // of at most framesPerRun.
    if (job.chunk.count() > framesPerRun) {
        throw RenderError((reading.chunk ? "--chunk: " : "--frames: ") +
                          std::to_string(job.chunk.count()) + " frames; one run renders at most " +
                          std::to_string(framesPerRun) + " (give a part of them with --chunk)");
    }
}

// An animated value needs frames to animate over: with one frame it would silently be its
// first value.
void checkAnimations(Reading& reading) {
    for (const auto& [option, value] : reading.animated) {
        if (value.animated()) {
            reading.job.animatedOptions.push_back(option);
        }
    }
    // (A video's frames are known once it is opened: the run checks them then.)
    if (!reading.job.framesGiven && reading.job.sourceName) {
        return;
    }
    checkAnimatedOver(reading.job);
}

// "30", "29.97" or "30000/1001" frames per second, as a fraction.
void parseRate(const std::string& text, int& numerator, int& denominator) {
    // A fraction is taken as given, so "30000/1001" is exact. A decimal becomes thousandths:
    // "29.97" gives 29970/1000, and "30" gives 30000/1000.
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        numerator = int(parseInteger(text.substr(0, slash), "--fps", 1, 1000000));
        denominator = int(parseInteger(text.substr(slash + 1), "--fps", 1, 1000000));
    } else {
        const double rate = parseNumber(text, "--fps");
        if (!(rate >= 0.001 && rate <= 1000.0)) {
            throw RenderError("--fps: " + quote(text) + " is out of range [0.001, 1000]");
        }
        denominator = 1000;
        numerator = int(std::lround(rate * 1000.0));
    }
    // A fraction can exceed 1000 even when both parts are in range. For example, "5000/2" is 2500
    // frames per second and is refused.
    if (double(numerator) / denominator > 1000.0) {
        throw RenderError("--fps: " + quote(text) + " is more than 1000 frames per second");
    }
}

// A video output: its codec, depth and encoder settings, as the container takes them.
void checkVideoOutput(Reading& reading, const std::string& container) {
    // The codec defaults by container and the depth by codec, then --depth, --crf and --preset
    // override them. For example, .mov with no options gives prores at its default depth.
    Job& job = reading.job;
    VideoOutput video;
    video.container = container;
    video.codec = reading.codec.value_or(videoContainerDefaultCodec(container));
    video.depth = defaultVideoDepth(video.codec);
    if (reading.depth) {
        const std::string& depth = *reading.depth;
        if (depth != "8" && depth != "10" && depth != "16") {
            throw RenderError("--depth: a video is written in 8, 10 or 16 bits, not " +
                              quote(depth));
        }
        // stoi cannot throw here, because the text is one of the three checked above.
        video.depth = std::stoi(depth);
    }
    if (reading.crf) {
        video.crf = int(parseInteger(*reading.crf, "--crf", 0, 51));
    }
    if (reading.preset) {
        // (The encoders' own, which they would refuse with lines of their own.)
        const std::vector<std::string> presets = {"ultrafast", "superfast", "veryfast", "faster",
                                                  "fast",      "medium",    "slow",     "slower",
                                                  "veryslow",  "placebo"};
        video.preset = *reading.preset;
        if (std::find(presets.begin(), presets.end(), video.preset) == presets.end()) {
            throw RenderError("--preset: " + quote(video.preset) + " is not " + listed(presets));
        }
    }
    // When both are given to another codec, the message names --crf.
    if ((reading.crf || reading.preset) && video.codec != "h264" && video.codec != "hevc") {
        throw RenderError(std::string(reading.crf ? "--crf" : "--preset") +
                          ": only h264 and hevc take it, not " + video.codec);
    }
    if (reading.fps) {
        parseRate(*reading.fps, job.rateNumerator, job.rateDenominator);
        job.rateGiven = true;
    }

    // (YUV4MPEG holds pictures only.)
    job.copyAudio = container != "y4m";
    if (reading.audio) {
        if (*reading.audio != "copy" && *reading.audio != "none") {
            throw RenderError("--audio: " + quote(*reading.audio) + " is not copy or none");
        }
        if (*reading.audio == "copy" && container == "y4m") {
            throw RenderError("--audio: a YUV4MPEG stream holds no sound");
        }
        job.copyAudio = *reading.audio == "copy";
    }
    job.video = video;
    // Joining needs the whole sequence named, so --frames is required and --chunk is refused.
    if (job.join && (!reading.frames || reading.chunk)) {
        throw RenderError(reading.chunk ? "--join: the whole sequence is joined, not a chunk"
                                        : "--join: --frames names the frames to join");
    }
}

// The size within the pixel budget, and the output's format from its name and depth.
void checkOutput(Reading& reading) {
    Job& job = reading.job;
    if (reading.size) {
        const std::string& text = *reading.size;
        const size_t x = text.find('x');
        if (x == std::string::npos) {
            throw RenderError("--size: " + quote(text) + " is not WIDTHxHEIGHT");
        }
        // Each side must be from 1 to 65535. The product is then weighed against the pixel budget,
        // and the error points to --max-pixels.
        const long long w = parseInteger(text.substr(0, x), "--size width", 1, 65535);
        const long long h = parseInteger(text.substr(x + 1), "--size height", 1, 65535);
        try {
            checkPixelBudget("--size: ", w, h, job.pixelBudget);
        } catch (const OverPixelBudget& error) {
            throw RenderError(error.what() + std::string(" (raise it with --max-pixels)"));
        }
        job.width = int(w);
        job.height = int(h);
    }
    // "--out -" goes to standard output in a stream format, defaulting to nut. That format also
    // takes the place of the container in checkVideoOutput.
    if (job.out == "-") {
        // A stream into a pipe.
        const std::string format = reading.outFormat.value_or("nut");
        if (format != "nut" && format != "y4m") {
            throw RenderError("--out-format: " + quote(format) + " is not nut or y4m");
        }
        if (reading.chunk || job.join || job.skipExisting) {
            throw RenderError(
                "--out -: a stream is the whole run (no --chunk, --join or --skip-existing)");
        }
        checkVideoOutput(reading, format);
        return;
    }
    if (reading.outFormat) {
        throw RenderError("--out-format: only for --out - (standard output)");
    }
    // A non-empty default codec marks the extension as a video container. Every other output is an
    // image, and the video-only options are refused for it below.
    if (const std::string container = lowerExtension(job.out);
        *videoContainerDefaultCodec(container) != '\0') {
        checkVideoOutput(reading, container);
        return;
    }
    if (job.join) {
        throw RenderError("--join: --out is not a video (.mp4, .mov or .mkv)");
    }
    // (--fps also times a track's keys given in seconds.)
    const bool tracked = !job.track.empty() || !job.envTrack.empty();
    for (const auto& [option, given] : {std::pair{"--codec", reading.codec},
                                        {"--crf", reading.crf},
                                        {"--preset", reading.preset},
                                        {"--fps", tracked ? std::nullopt : reading.fps},
                                        {"--audio", reading.audio}}) {
        if (given) {
            throw RenderError(std::string(option) + ": --out is not a video (.mp4, .mov or .mkv)");
        }
    }
    if (reading.fps) {
        parseRate(*reading.fps, job.rateNumerator, job.rateDenominator);
        job.rateGiven = true;
    }
    Depth depth = Depth::Default;
    if (reading.depth) {
        try {
            depth = parseDepth(*reading.depth);
        } catch (const RenderError& error) {
            throw RenderError(std::string("--depth: ") + error.what());
        }
    }
    // The name's format first, then the depth asked of it.
    for (const auto& [option, asked] : {std::pair{"--out ", Depth::Default}, {"--depth ", depth}}) {
        try {
            job.outputFormat = outputFormatFor(job.out, asked);
        } catch (const RenderError& error) {
            throw RenderError(option + std::string(error.what()));
        }
    }
}

}  // namespace

// Defaults are set before any row is applied, so a given option overrides them. The default thread
// count is the number of cores.
std::optional<Job> jobFromCommandLine(int argc, char** argv) {
    std::vector<std::vector<std::string>> given;
    if (!readOptions(argc, argv, given)) {
        return std::nullopt;  // the help was asked for, and printed
    }
    Reading reading;
    Job& job = reading.job;
    job.lens = "corvala";
    job.out = "corvala.png";
    job.threads = machineCores();
    job.pixelBudget = defaultPixelBudget;
    const std::vector<OptionRow>& rows = optionRows();
    // (--env-projection is read before the other --env-* options.)
    for (size_t i = 0; i < rows.size(); ++i) {
        if (given[i].empty()) {
            continue;
        }
        const OptionRow& row = rows[i];
        // Checked when the row is applied: by then --env-projection, which comes earlier in the
        // table, has already set the projection. For example, --env-circle with an equirect source
        // is refused.
        if (row.projections != 0) {
            // An option of another projection would silently do nothing.
            if (!(row.projections & bitOf(job.source.projection))) {
                throw RenderError(std::string(row.name) + ": only for --env-projection " +
                                  projectionNames(row.projections));
            }
            reading.anySourceOption = true;
        }
        for (const std::string& text : given[i]) {
            row.apply(reading, text, row.name);
        }
    }
    // The order matters: checkAnimations needs the sequence from checkFrames, and checkSource
    // reads envLens before it looks at the fields.
    checkFrames(reading);
    checkAnimations(reading);
    checkOutput(reading);
    checkSource(reading);
    const auto chan = [](const std::string& name) { return lowerExtension(name) == "chan"; };
    // A changed order only means something for a .chan track. If neither track is one, it would
    // silently do nothing.
    if (job.trackReading.order != "ZXY" && !chan(job.track) && !chan(job.envTrack)) {
        throw RenderError("--track-order: only for a .chan track");
    }
    if (job.trackReading.inverted && job.track.empty() && job.envTrack.empty()) {
        throw RenderError("--track-invert: there is no --track or --env-track");
    }
    if (job.soundSplit && job.soundOut.empty()) {
        throw RenderError("--out-audio-split: there is no --out-audio");
    }
    // The sound is the whole run's, so --out-audio is refused unless the chunk is the whole
    // sequence.
    if (!job.soundOut.empty() &&
        !(job.chunk.first == job.sequence.first && job.chunk.last == job.sequence.last)) {
        throw RenderError("--out-audio: the sound is the whole run's (give it without --chunk)");
    }
    if (job.maps.any() && !job.sourceName) {
        throw RenderError("--export-*: a map is of an --env source, and there is none");
    }
    // namesSixFiles is called only once sourceName is known to be set, because the check above
    // throws first.
    if (job.maps.any() && namesSixFiles(job.source, *job.sourceName)) {
        throw RenderError(
            "--export-*: a map addresses one image, and the cube is six files "
            "(give it as one strip)");
    }
    if (!job.envTrack.empty() && !job.sourceName) {
        throw RenderError("--env-track: it turns an --env source, and there is none");
    }
    if (job.envTrack == cameraMotionTrack && job.sourceName && *job.sourceName == "-") {
        throw RenderError(std::string("--env-track ") + cameraMotionTrack +
                          ": a piped video's camera motion track cannot be read (give the file)");
    }
    if (reading.anySourceOption && !job.sourceName) {
        throw RenderError("the --env-* options describe an --env image, and there is none");
    }
    // *job.sourceName cannot be empty here. --env-face-names is an --env-* row, so it set
    // anySourceOption, and the previous check throws when there is no source.
    if (reading.envFaceNames && !namesSixFiles(job.source, *job.sourceName)) {
        throw RenderError("--env-face-names: only for six face files, whose --env name holds " +
                          std::string(faceToken) + " (" + quote(*job.sourceName) +
                          " is one strip)");
    }
    // The library defaults to the installed one. The host module is always the installed one, and
    // the declarations default to the folder of the library as finally chosen, so a --library
    // given elsewhere brings its own corvala.decl.
    if (job.library.empty()) {
        job.library = installedFile(std::string("corvala") + platform::moduleSuffix);
    }
    job.hostModule = installedFile(std::string("corvala_host") + platform::moduleSuffix);
    if (job.declarations.empty()) {
        job.declarations = folderOf(job.library) + "corvala.decl";
    }
    return job;
}

}  // namespace render
