#include "render/app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "render/base/Paths.h"
#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"
#include "render/base/ThreadPool.h"

namespace render {
namespace {

// Numbers on the command line are decimal and finite: "010" is ten; "0x10", "nan", "1e309",
// trailing text and empty strings are errors.
float parseNumber(const std::string& text, const std::string& option) {
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        throw RenderError(option + ": " + quote(text) + " is not a finite decimal number");
    }
    return value;
}

long long parseInteger(const std::string& text, const std::string& option, long long low,
                       long long high) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || error != std::errc() || stop != end) {
        throw RenderError(option + ": " + quote(text) + " is not a decimal integer");
    }
    if (value < low || value > high) {
        throw RenderError(option + ": " + text + " is out of range [" + std::to_string(low) + ", " +
                          std::to_string(high) + "]");
    }
    return value;
}

Animated parseAnimated(const std::string& text, const std::string& option, float low, float high,
                       bool lowIncluded) {
    const size_t colon = text.find(':');
    Animated value;
    value.from = parseNumber(text.substr(0, colon), option);
    value.to =
        colon == std::string::npos ? value.from : parseNumber(text.substr(colon + 1), option);
    for (float v : {value.from, value.to}) {
        if ((lowIncluded ? v < low : v <= low) || v > high) {
            char range[96];
            std::snprintf(range, sizeof range, "%s%g, %g]", lowIncluded ? "[" : "(", low, high);
            throw RenderError(option + ": " + printable(text, 80) + " is out of range " + range);
        }
    }
    return value;
}

bool parseSwitch(const std::string& text, const std::string& option) {
    if (text == "on" || text == "true" || text == "1" || text == "yes") {
        return true;
    }
    if (text == "off" || text == "false" || text == "0" || text == "no") {
        return false;
    }
    throw RenderError(option + ": " + quote(text) + " is not on or off");
}

// "#RRGGBB", an sRGB colour, as linear light.
HostColor parseColor(const std::string& text) {
    const bool wellFormed =
        text.size() == 7 && text[0] == '#' &&
        text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (!wellFormed) {
        throw RenderError("--background: " + quote(text) + " is not a colour #RRGGBB");
    }
    const auto channel = [&](int i) {
        return srgbToLinear(float(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16)) / 255.0f);
    };
    return {channel(0), channel(1), channel(2), 1.0f};
}

struct Options {
    std::string lens = "corvala";
    std::optional<std::string> fov, radius, fadeWidth, clip, fadeCircle, fadeFrame;
    std::string size;
    std::string samples = "1";
    std::string threads;
    std::string frames = "1";
    std::string chunk;
    bool skipExisting = false;
    bool noViewCache = false;
    std::string out = "corvala.png";
    std::optional<std::string> env;
    std::string yaw = "0", pitch = "0", roll = "0";
    std::string depth;
    std::string maxPixels;
    std::string exposure = "0";
    std::string background;
    std::string filter = "footprint";
    // What the --env image is a picture of.
    std::string envProjection = "equirect";
    std::optional<std::string> envFov, envLens, envCircle, envBackCircle, envLongitudes,
        envLatitudes, envFaces, envFaceTurns, envFaceNames, envYaw, envPitch, envRoll;
    std::string library;
    std::string declarations;
};

// The command-line options that set lens parameters, by declared parameter name.
struct ParameterOption {
    const char* option;
    const char* parameter;
    std::optional<std::string> Options::*value;
    bool isSwitch;
    float low, high;
    bool lowIncluded;
};

const ParameterOption parameterOptions[] = {
    {"--fov", "fieldOfView", &Options::fov, false, 0.0f, 360.0f, false},
    {"--radius", "circleRadius", &Options::radius, false, 0.0f, 100.0f, false},
    {"--fade-width", "fadeWidth", &Options::fadeWidth, false, 0.0f, 10.0f, true},
    {"--clip", "clipCircle", &Options::clip, true, 0, 0, false},
    {"--fade-circle", "fadeCircle", &Options::fadeCircle, true, 0, 0, false},
    {"--fade-frame", "fadeFrame", &Options::fadeFrame, true, 0, 0, false},
};

// Comma-separated numbers, between least and most of them, each in [low, high].
std::vector<double> parseNumbers(const std::string& text, const std::string& option, size_t least,
                                 size_t most, double low, double high) {
    std::vector<double> values;
    size_t begin = 0;
    while (values.size() <= most) {
        const size_t comma = text.find(',', begin);
        const double value = parseNumber(text.substr(begin, comma - begin), option);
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

// The --env-* options: what the image is a picture of, each checked against the projection it
// belongs to.
SourceSettings parseSource(const Options& options) {
    SourceSettings source;
    const std::string& projection = options.envProjection;
    if (projection == "equirect") {
        source.projection = SourceProjection::Equirect;
    } else if (projection == "fisheye") {
        source.projection = SourceProjection::Fisheye;
    } else if (projection == "dual-fisheye") {
        source.projection = SourceProjection::DualFisheye;
    } else if (projection == "cube") {
        source.projection = SourceProjection::Cube;
    } else {
        throw RenderError("--env-projection: " + quote(projection) +
                          " is not equirect, fisheye, dual-fisheye or cube");
    }
    const bool fisheye = source.projection == SourceProjection::Fisheye ||
                         source.projection == SourceProjection::DualFisheye;
    // An option of another projection would silently do nothing.
    const auto belongs = [&](const std::optional<std::string>& value, const char* option,
                             bool applies, const char* projections) {
        if (value && !applies) {
            throw RenderError(std::string(option) + ": only for --env-projection " + projections);
        }
        return bool(value);
    };
    if (belongs(options.envLens, "--env-lens", fisheye, "fisheye or dual-fisheye")) {
        const char* names[] = {"equidistant", "equisolid", "stereographic", "orthographic"};
        const auto found = std::find(std::begin(names), std::end(names), *options.envLens);
        if (found == std::end(names)) {
            throw RenderError("--env-lens: " + quote(*options.envLens) +
                              " is not equidistant, equisolid, stereographic or orthographic");
        }
        source.lens = FisheyeLens(found - std::begin(names));
    }
    if (belongs(options.envFov, "--env-fov", fisheye, "fisheye or dual-fisheye")) {
        const double largest = fisheyeLargestField(source.lens);
        source.field = parseNumber(*options.envFov, "--env-fov");
        if (!(source.field > 0.0 && source.field <= largest)) {
            char range[64];
            std::snprintf(range, sizeof range, "(0, %g]", largest);
            throw RenderError("--env-fov: " + printable(*options.envFov, 80) + " is out of range " +
                              range + " for this lens");
        }
    } else if (fisheye && source.fieldOrDefault() > fisheyeLargestField(source.lens)) {
        throw RenderError("--env-lens: an " + *options.envLens + " lens sees at most " +
                          std::to_string(int(fisheyeLargestField(source.lens))) +
                          " degrees (give --env-fov)");
    }
    const std::pair<const std::optional<std::string>*, const char*> circles[2] = {
        {&options.envCircle, "--env-circle"}, {&options.envBackCircle, "--env-back-circle"}};
    for (int k = 0; k < 2; ++k) {
        const auto& [value, option] = circles[k];
        if (belongs(*value, option, k == 0 ? fisheye : projection == "dual-fisheye",
                    k == 0 ? "fisheye or dual-fisheye" : "dual-fisheye")) {
            const std::vector<double> v = parseNumbers(**value, option, 3, 4, -1e6, 1e6);
            if (!(v[2] > 0.0)) {
                throw RenderError(std::string(option) + ": the radius must be more than 0");
            }
            source.circles[k] = {v[0], v[1], v[2], v.size() > 3 ? v[3] : 0.0};
        }
    }
    const bool equirect = source.projection == SourceProjection::Equirect;
    if (belongs(options.envLongitudes, "--env-longitudes", equirect, "equirect")) {
        const std::vector<double> v =
            parseNumbers(*options.envLongitudes, "--env-longitudes", 2, 2, -360.0, 360.0);
        if (!(v[1] > v[0]) || v[1] - v[0] > 360.0) {
            throw RenderError("--env-longitudes: " + quote(*options.envLongitudes) +
                              " is not a range from west to east of at most 360 degrees");
        }
        source.longitudes[0] = v[0], source.longitudes[1] = v[1];
    }
    if (belongs(options.envLatitudes, "--env-latitudes", equirect, "equirect")) {
        const std::vector<double> v =
            parseNumbers(*options.envLatitudes, "--env-latitudes", 2, 2, -90.0, 90.0);
        if (!(v[1] > v[0])) {
            throw RenderError("--env-latitudes: " + quote(*options.envLatitudes) +
                              " is not a range from bottom to top");
        }
        source.latitudes[0] = v[0], source.latitudes[1] = v[1];
    }
    const bool cube = source.projection == SourceProjection::Cube;
    if (belongs(options.envFaces, "--env-faces", cube, "cube")) {
        const std::string& order = *options.envFaces;
        const std::string letters = "rludfb";
        bool seen[cubeFaces] = {};
        bool wellFormed = order.size() == size_t(cubeFaces);
        for (size_t i = 0; wellFormed && i < order.size(); ++i) {
            const size_t face = letters.find(order[i]);
            wellFormed = face != std::string::npos && !seen[face];
            if (wellFormed) {
                seen[face] = true;
                source.faceOrder[i] = CubeFace(face);
            }
        }
        if (!wellFormed) {
            throw RenderError("--env-faces: " + quote(order) +
                              " is not the six faces r, l, u, d, f, b in some order");
        }
    }
    if (belongs(options.envFaceTurns, "--env-face-turns", cube, "cube")) {
        const std::string& turns = *options.envFaceTurns;
        if (turns.size() != size_t(cubeFaces) ||
            turns.find_first_not_of("0123") != std::string::npos) {
            throw RenderError("--env-face-turns: " + quote(turns) +
                              " is not six digits 0 to 3 (quarter turns clockwise)");
        }
        for (int i = 0; i < cubeFaces; ++i) {
            source.faceTurns[size_t(i)] = turns[size_t(i)] - '0';
        }
    }
    if (belongs(options.envFaceNames, "--env-face-names", cube, "cube")) {
        const std::string& text = *options.envFaceNames;
        size_t begin = 0;
        int face = 0;
        for (; face < cubeFaces && begin <= text.size(); ++face) {
            const size_t comma = std::min(text.find(',', begin), text.size());
            source.faceNames[size_t(face)] = text.substr(begin, comma - begin);
            if (source.faceNames[size_t(face)].empty() ||
                source.faceNames[size_t(face)].find_first_of("/\\") != std::string::npos) {
                break;
            }
            begin = comma + 1;
        }
        if (face != cubeFaces || begin != text.size() + 1) {
            throw RenderError("--env-face-names: " + quote(text) +
                              " is not six names separated by commas");
        }
    }
    const std::pair<const std::optional<std::string>*, const char*> turns[3] = {
        {&options.envYaw, "--env-yaw"},
        {&options.envPitch, "--env-pitch"},
        {&options.envRoll, "--env-roll"}};
    float* angles[3] = {&source.yaw, &source.pitch, &source.roll};
    for (int k = 0; k < 3; ++k) {
        if (*turns[k].first) {
            *angles[k] =
                float(parseNumbers(**turns[k].first, turns[k].second, 1, 1, -360.0, 360.0)[0]);
        }
    }
    return source;
}

void parseSize(const std::string& text, long long pixelBudget, int& width, int& height) {
    const size_t x = text.find('x');
    if (x == std::string::npos) {
        throw RenderError("--size: " + quote(text) + " is not WIDTHxHEIGHT");
    }
    const long long w = parseInteger(text.substr(0, x), "--size width", 1, 65535);
    const long long h = parseInteger(text.substr(x + 1), "--size height", 1, 65535);
    try {
        checkPixelBudget("--size: ", w, h, pixelBudget);
    } catch (const OverPixelBudget& error) {
        throw RenderError(error.what() + std::string(" (raise it with --max-pixels)"));
    }
    width = int(w);
    height = int(h);
}

}  // namespace

// The largest frame number: eight digits, and frame numbers stay far from int's limits.
constexpr int lastFrameNumber = 99999999;

// "N" (frames 1 to N, when countFrom1) or "FIRST-LAST".
static FrameRange parseFrameRange(const std::string& text, const std::string& option,
                                  bool countFrom1) {
    if (text.rfind('-', 0) == 0 || text.find("--") != std::string::npos) {
        throw RenderError(option + ": " + quote(text) + " has a negative frame number");
    }
    const size_t dash = text.find('-');
    FrameRange range;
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
    if (range.last < range.first) {
        throw RenderError(option + ": " + quote(text) + " ends before it starts");
    }
    return range;
}

std::optional<Job> jobFromCommandLine(int argc, char** argv) {
    Options options;
    CLI::App app{
        "Renders the built-in scene, or a panorama, fisheye or cube map, through a corvala lens.",
        "corvala-render"};
    // Each option's help shows its real syntax; A:B animates a value from A to B over the frames.
    const auto animatable = [&](const char* name, auto& value, const std::string& help) {
        app.add_option(name, value, help + "; A:B animates over --frames")->type_name("NUM|A:B");
    };
    const auto switchable = [&](const char* name, auto& value, const std::string& help) {
        // A bare switch means on; "--clip off" still works.
        app.add_option(name, value, help)
            ->expected(0, 1)
            ->default_str("on")
            ->option_text("[on|off]");
    };
    app.add_option("--lens", options.lens, "Lens shader: corvala or environmentLense")
        ->type_name("NAME")
        ->capture_default_str();
    animatable("--fov", options.fov, "Fisheye field of view in degrees, (0, 360]");
    animatable("--radius", options.radius,
               "Image circle radius, fraction of half the width, (0, 100]");
    switchable("--clip", options.clip, "Transparent black outside the circle");
    switchable("--fade-circle", options.fadeCircle, "Fade toward the circle's rim");
    switchable("--fade-frame", options.fadeFrame, "Fade toward the frame's edges");
    animatable("--fade-width", options.fadeWidth, "Width of both fades, [0, 10]");
    app.add_option("--size", options.size, "Image size (default 512x512, panorama 1024x512)")
        ->type_name("WIDTHxHEIGHT");
    app.add_option("--samples", options.samples, "Samples per pixel, stratified, [1, 4096]")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--threads", options.threads,
                   "Rendering threads, [1, 1024] (default: all cores)")
        ->type_name("N");
    app.add_option("--frames", options.frames,
                   "The sequence: N frames (1 to N), or frames FIRST to LAST; files are numbered "
                   "NAME.0001.EXT, and animations run over the whole sequence")
        ->type_name("N|FIRST-LAST")
        ->capture_default_str();
    app.add_option("--chunk", options.chunk,
                   "Render only frames A to B of the sequence, exactly as the whole run renders "
                   "them (for a farm: one chunk per task)")
        ->type_name("A-B");
    app.add_flag("--no-view-cache", options.noViewCache,
                 "Ask the lens at every sample of every frame, even when the view does not "
                 "change (for a lens whose rays depend on more than its parameters)");
    app.add_flag("--skip-existing", options.skipExisting,
                 "Leave frames whose file is already there (files appear only when complete)");
    app.add_option("--out", options.out,
                   std::string("Output image: ") + writableFormats() + ", by extension")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_option("--depth", options.depth,
                   "Output depth: 8 or 16 (.png, .tif), half or float (.exr), float (.tif, .hdr)")
        ->type_name("8|16|half|float");
    app.add_option("--env", options.env,
                   std::string("Image (") + readableFormats() +
                       ") as the surroundings instead of the scene, in the projection "
                       "--env-projection says; a name with %d or %04d reads image N for "
                       "frame N")
        ->type_name("FILE");
    app.add_option("--env-projection", options.envProjection,
                   "What the --env image is: an equirectangular panorama (whole or part), a "
                   "fisheye, two fisheyes side by side (front left, back right), or a cube map "
                   "(one 3x2, 6x1 or 1x6 strip, or six files named with {face})")
        ->type_name("equirect|fisheye|dual-fisheye|cube")
        ->capture_default_str();
    app.add_option("--env-fov", options.envFov,
                   "The fisheye's field of view in degrees (default 180; dual fisheye 190)")
        ->type_name("DEGREES");
    app.add_option("--env-lens", options.envLens,
                   "The fisheye's projection (default equidistant, as the corvala lens draws)")
        ->type_name("equidistant|equisolid|stereographic|orthographic");
    app.add_option("--env-circle", options.envCircle,
                   "The fisheye's (or dual fisheye's front lens's) image circle in pixels from "
                   "the top-left corner, and its roll in degrees (default: centred in its "
                   "image or half, touching its sides)")
        ->type_name("X,Y,RADIUS[,ROLL]");
    app.add_option("--env-back-circle", options.envBackCircle,
                   "The dual fisheye's back lens's image circle, as --env-circle")
        ->type_name("X,Y,RADIUS[,ROLL]");
    app.add_option("--env-longitudes", options.envLongitudes,
                   "The longitudes of a partial panorama's left and right edges (0 forward, "
                   "90 right; default -180,180)")
        ->type_name("WEST,EAST");
    app.add_option("--env-latitudes", options.envLatitudes,
                   "The latitudes of a partial panorama's bottom and top edges (default -90,90)")
        ->type_name("BOTTOM,TOP");
    app.add_option("--env-faces", options.envFaces,
                   "A cube strip's faces, row by row (right, left, up, down, front, back; "
                   "default rludfb, as ffmpeg's v360 writes them)")
        ->type_name("ORDER");
    app.add_option("--env-face-turns", options.envFaceTurns,
                   "Quarter turns clockwise each place's face is stored with (default 000000)")
        ->type_name("DIGITS");
    app.add_option("--env-face-names", options.envFaceNames,
                   "What {face} becomes in six files' names (default "
                   "right,left,up,down,front,back)")
        ->type_name("R,L,U,D,F,B");
    app.add_option("--env-yaw", options.envYaw,
                   "Turn the source right, degrees, as --yaw turns the camera that filmed it")
        ->type_name("DEGREES");
    app.add_option("--env-pitch", options.envPitch, "Turn the source up, degrees")
        ->type_name("DEGREES");
    app.add_option("--env-roll", options.envRoll, "Tilt the source's up to the right, degrees")
        ->type_name("DEGREES");
    app.add_option("--filter", options.filter,
                   "Source lookup: footprint, filtered over each sample's footprint (the "
                   "default), or bilinear, one tap per sample")
        ->type_name("footprint|bilinear");
    app.add_option("--max-pixels", options.maxPixels,
                   "Largest image read or rendered, in pixels (default 268435456)")
        ->type_name("N");
    animatable("--exposure", options.exposure, "Scale linear light by 2^EV before output");
    app.add_option("--background", options.background,
                   "Opaque sRGB colour where the lens leaves transparency (default: none)")
        ->type_name("#RRGGBB");
    animatable("--yaw", options.yaw, "Turn the camera right, degrees, [-360, 360]");
    animatable("--pitch", options.pitch, "Turn the camera up, degrees, [-360, 360]");
    animatable("--roll", options.roll, "Tilt the camera's up to the right, degrees, [-360, 360]");
    app.add_option("--library", options.library, "Lens library (default: beside this program)")
        ->type_name("FILE");
    app.add_option("--declarations", options.declarations,
                   "Shader declarations (default: corvala.decl beside the library)")
        ->type_name("FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        app.exit(help);
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        if (const size_t newline = message.find('\n'); newline != std::string::npos) {
            message.resize(newline);
        }
        throw RenderError(message);
    }

    Job job;
    job.lens = options.lens;
    job.samples = int(parseInteger(options.samples, "--samples", 1, 4096));
    job.threads = options.threads.empty()
                      ? machineCores()
                      : int(parseInteger(options.threads, "--threads", 1, 1024));
    job.sequence = parseFrameRange(options.frames, "--frames", true);
    job.numbered = job.sequence.count() > 1 || options.frames.find('-') != std::string::npos;
    job.chunk = job.sequence;
    if (!options.chunk.empty()) {
        job.chunk = parseFrameRange(options.chunk, "--chunk", false);
        if (!job.sequence.holds(job.chunk.first) || !job.sequence.holds(job.chunk.last)) {
            throw RenderError("--chunk: " + options.chunk + " is not within the frames " +
                              std::to_string(job.sequence.first) + "-" +
                              std::to_string(job.sequence.last));
        }
    }
    // Every frame of a run is looked at before the first is rendered (its file, its panorama):
    // a run is bounded, and a longer sequence is rendered in chunks.
    constexpr int framesPerRun = 1000000;
    if (job.chunk.count() > framesPerRun) {
        throw RenderError((options.chunk.empty() ? "--frames: " : "--chunk: ") +
                          std::to_string(job.chunk.count()) + " frames; one run renders at most " +
                          std::to_string(framesPerRun) + " (give a part of them with --chunk)");
    }
    job.skipExisting = options.skipExisting;
    job.viewCache = !options.noViewCache;
    job.pixelBudget = options.maxPixels.empty()
                          ? defaultPixelBudget
                          : parseInteger(options.maxPixels, "--max-pixels", 1, 1LL << 34);
    job.yaw = parseAnimated(options.yaw, "--yaw", -360.0f, 360.0f, true);
    job.pitch = parseAnimated(options.pitch, "--pitch", -360.0f, 360.0f, true);
    job.roll = parseAnimated(options.roll, "--roll", -360.0f, 360.0f, true);
    job.exposure = parseAnimated(options.exposure, "--exposure", -64.0f, 64.0f, true);
    if (!options.background.empty()) {
        job.background = parseColor(options.background);
    }
    // An animated value needs frames to animate over: with one frame it would silently be its
    // first value.
    const auto requireFrames = [&](const Animated& value, const char* option) {
        if (value.animated() && job.sequence.count() < 2) {
            throw RenderError(std::string(option) + " animates from one value to another, but " +
                              "--frames is one frame");
        }
    };
    requireFrames(job.yaw, "--yaw");
    requireFrames(job.pitch, "--pitch");
    requireFrames(job.roll, "--roll");
    requireFrames(job.exposure, "--exposure");
    for (const ParameterOption& p : parameterOptions) {
        const std::optional<std::string>& value = options.*(p.value);
        if (!value) {
            continue;
        }
        LensSetting setting{p.option, p.parameter, p.isSwitch, false, {}};
        if (p.isSwitch) {
            setting.on = parseSwitch(*value, p.option);
        } else {
            setting.value = parseAnimated(*value, p.option, p.low, p.high, p.lowIncluded);
            requireFrames(setting.value, p.option);
        }
        job.lensSettings.push_back(setting);
    }
    if (!options.size.empty()) {
        parseSize(options.size, job.pixelBudget, job.width, job.height);
    }
    job.out = options.out;
    Depth depth = Depth::Default;
    if (!options.depth.empty()) {
        try {
            depth = parseDepth(options.depth);
        } catch (const RenderError& error) {
            throw RenderError(std::string("--depth: ") + error.what());
        }
    }
    // The name's format first, then the depth asked of it.
    for (const auto& [option, asked] : {std::pair{"--out ", Depth::Default}, {"--depth ", depth}}) {
        try {
            job.outputFormat = outputFormatFor(options.out, asked);
        } catch (const RenderError& error) {
            throw RenderError(option + std::string(error.what()));
        }
    }
    if (options.filter != "footprint" && options.filter != "bilinear") {
        throw RenderError("--filter: " + quote(options.filter) + " is not footprint or bilinear");
    }
    job.filter =
        options.filter == "bilinear" ? EnvironmentFilter::Bilinear : EnvironmentFilter::Footprint;
    if (options.env && options.env->empty()) {
        throw RenderError("--env: the file name is empty");
    }
    job.environment = options.env;
    job.source = parseSource(options);
    const bool anySourceOption = options.envProjection != "equirect" || options.envFov ||
                                 options.envLens || options.envCircle || options.envBackCircle ||
                                 options.envLongitudes || options.envLatitudes ||
                                 options.envFaces || options.envFaceTurns || options.envFaceNames ||
                                 options.envYaw || options.envPitch || options.envRoll;
    if (anySourceOption && !job.environment) {
        throw RenderError("the --env-* options describe an --env image, and there is none");
    }
    if (options.envFaceNames && !namesSixFiles(job.source, *job.environment)) {
        throw RenderError("--env-face-names: only for six face files, whose --env name holds " +
                          std::string(faceToken) + " (" + quote(*job.environment) +
                          " is one strip)");
    }

    job.library = options.library.empty()
                      ? installedFile(std::string("corvala") + platform::moduleSuffix)
                      : options.library;
    job.hostModule = installedFile(std::string("corvala_host") + platform::moduleSuffix);
    job.declarations = options.declarations.empty() ? folderOf(job.library) + "corvala.decl"
                                                    : options.declarations;
    return job;
}

}  // namespace render
