// corvala-render: a small command-line renderer that hosts a lens library exactly as a
// production renderer would, and renders the built-in scene or an equirectangular image
// through one of its lenses.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "render/Environment.h"
#include "render/ImageFiles.h"
#include "render/Renderer.h"
#include "render/SafeFiles.h"
#include "render/World.h"

#if defined(_WIN32)
#include <io.h>
// On Windows the POSIX names isatty and fileno are mapped to the C runtime's underscore versions,
// so the terminal test before rendering compiles unchanged on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using namespace render;

// Exit status for every failure run or main reports: a command line CLI11 rejects, any RenderError
// or other exception, and a failed flush of the summary; success returns 0.
constexpr int badInput = 2;

#if defined(_WIN32)
// Suffix appended to the default library and host module names, so installedFile looks for the
// platform's shared-library file.
constexpr const char* librarySuffix = ".dll";
#else
constexpr const char* librarySuffix = ".so";
#endif

// A numeric lens parameter, fixed ("120") or animated over the frames ("120:220").
struct Animated {
    // A fixed value has from equal to to; parseAnimated fills both from the text on either side of
    // the colon.
    float from = 0.0f;
    float to = 0.0f;

    // Linear interpolation over the frames: frame 0 gives from and frame frames-1 gives to. For
    // 120:220 over 5 frames, frame 2 gives 120 + 100 * 2 / 4 = 170. With one frame from is
    // returned, which also keeps frames - 1 from being a zero divisor.
    float at(int frame, int frames) const {
        if (frames <= 1) {
            return from;
        }
        return from + (to - from) * float(frame) / float(frames - 1);
    }
    // Decides both whether requireFrames demands more than one frame and whether a lens parameter
    // is marked connected and served per frame.
    bool animated() const { return from != to; }
};

// Numbers on the command line are decimal and finite: "010" is ten; "0x10", "nan", "1e309",
// trailing text and empty strings are errors.
float parseNumber(const std::string& text, const std::string& option) {
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars accepts "nan" and "inf" as floats, so the isfinite test is what rejects them; an
    // overflowing "1e309" fails as result_out_of_range, and a stop short of the end means trailing
    // text.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
        throw RenderError(option + ": " + quote(text) + " is not a finite decimal number");
    }
    return value;
}

// Base-10 parse, then a range check; a value too large for long long fails in from_chars and is
// reported as not a decimal integer rather than out of range.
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
    // Only the first colon splits; with none, substr(0, npos) is the whole text and to copies
    // from. "1:2:3" leaves "2:3" for the second parse, which fails on trailing text, and "1:"
    // fails as empty.
    const size_t colon = text.find(':');
    Animated value;
    value.from = parseNumber(text.substr(0, colon), option);
    value.to =
        colon == std::string::npos ? value.from : parseNumber(text.substr(colon + 1), option);
    for (float v : {value.from, value.to}) {
        // Both ends are checked, so an animation may not pass outside the range at either end.
        // lowIncluded chooses a closed or open lower bound: --fov 0 fails against (0, 360],
        // --fade-width 0 passes [0, 10].
        if ((lowIncluded ? v < low : v <= low) || v > high) {
            char range[96];
            // %g prints the bounds compactly, so the message reads "(0, 360]" rather than
            // "(0.000000, 360.000000]".
            std::snprintf(range, sizeof range, "%s%g, %g]", lowIncluded ? "[" : "(", low, high);
            throw RenderError(option + ": " + printable(text, 80) + " is out of range " + range);
        }
    }
    return value;
}

// Matching is exact and case-sensitive, so "On" or "TRUE" is rejected.
bool parseSwitch(const std::string& text, const std::string& option) {
    if (text == "on" || text == "true" || text == "1" || text == "yes") {
        return true;
    }
    if (text == "off" || text == "false" || text == "0" || text == "no") {
        return false;
    }
    throw RenderError(option + ": " + quote(text) + " is not on or off");
}

// With several frames, ".NNNN" numbered from 1 is inserted before the extension:
// "out/corvala.png", frame 0 of 3, gives "out/corvala.0001.png". A single frame keeps the name as
// given.
std::string frameFileName(const std::string& path, int frame, int frames) {
    if (frames <= 1) {
        return path;
    }
    const size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder ("./out/frame"), so the number goes at the
    // end of the name instead.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = path.size();
    }
    char number[16];
    // Four digits is a minimum; frame 100000 gives ".100000", which still fits the buffer.
    std::snprintf(number, sizeof number, ".%04d", frame + 1);
    return path.substr(0, dot) + number + path.substr(dot);
}

// "#RRGGBB", an sRGB colour, as linear light.
HostColor parseColor(const std::string& text) {
    // Exactly seven characters: '#' then six hex digits, checked from index 1 so the '#' itself is
    // not tested as a digit.
    const bool wellFormed =
        text.size() == 7 && text[0] == '#' &&
        text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (!wellFormed) {
        throw RenderError("--background: " + quote(text) + " is not a colour #RRGGBB");
    }
    // Channel i is the hex pair at 1 + 2i, scaled to [0, 1] and linearised: "#FF8000" gives red
    // 255/255 = 1.0 before conversion.
    const auto channel = [&](int i) {
        return srgbToLinear(float(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16)) / 255.0f);
    };
    return {channel(0), channel(1), channel(2), 1.0f};
}

// The panorama of frame N (numbered from 1, as output frames are) for a name with a frame
// number in it: "%d" or "%0Nd", as printf writes them. Other text, "%" included, is taken as
// it stands, and a name without a frame number is every frame's.
std::string sequenceFileName(const std::string& pattern, int frame) {
    // Each '%' is tried in turn; the first that starts "%d" or "%0Nd" (one digit N from 1 to 9) is
    // replaced, and the rest of the pattern is kept as written. "sky.%04d.exr", frame 0, gives
    // "sky.0001.exr"; "%5d" is not recognised and stays.
    for (size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at + 1)) {
        size_t end = at + 1;
        int width = 0;
        if (end + 1 < pattern.size() && pattern[end] == '0' && pattern[end + 1] >= '1' &&
            pattern[end + 1] <= '9') {
            width = pattern[end + 1] - '0';
            end += 2;
        }
        if (end < pattern.size() && pattern[end] == 'd') {
            std::string number = std::to_string(frame + 1);
            // A number longer than the width is kept whole, not cut.
            if (number.size() < size_t(width)) {
                number.insert(0, size_t(width) - number.size(), '0');
            }
            return pattern.substr(0, at) + number + pattern.substr(end + 1);
        }
    }
    return pattern;
}

// Exposure and an opaque background, applied to premultiplied linear light.
void grade(float* rgba, size_t pixels, float scale, const HostColor* background) {
    // Exposure 0 gives exp2(0) = 1 exactly, so with no background the pass over every pixel is
    // skipped.
    if (scale == 1.0f && background == nullptr) {
        return;
    }
    for (size_t i = 0; i < pixels; ++i) {
        float* p = &rgba[i * 4];
        // Colour is scaled before the background is added, so exposure never brightens the
        // background colour.
        p[0] *= scale;
        p[1] *= scale;
        p[2] *= scale;
        if (background != nullptr) {
            // Alpha is clamped to [0, 1] and the background fills the uncovered part, as
            // premultiplied over: alpha 0.25 with background red 0.5 adds 0.375 to red. Alpha then
            // becomes 1.
            const float uncovered = 1.0f - std::fmin(1.0f, std::fmax(0.0f, p[3]));
            p[0] += background->r * uncovered;
            p[1] += background->g * uncovered;
            p[2] += background->b * uncovered;
            p[3] = 1.0f;
        }
    }
}

// A file that travels with the renderer: beside it in a build folder, or in lib/corvala/ of
// the prefix it is installed in, wherever that prefix has been moved.
std::string installedFile(const std::string& name) {
    // The installed copy is chosen only when the file beside the program cannot be opened and the
    // installed one can; otherwise the beside path is returned, so a later error names that path.
    const std::string beside = executableFolder() + name;
    const std::string installed = executableFolder() + "../lib/corvala/" + name;
    return !std::ifstream(beside) && std::ifstream(installed) ? installed : beside;
}

// Every value is held as text and parsed by this program's own parsers after CLI11 returns, so
// syntax and error messages are its own. The optional parameter fields tell an unset option, which
// leaves the declared default, from a set one.
struct Options {
    std::string lens = "corvala";
    std::optional<std::string> fov, radius, fadeWidth, clip, fadeCircle, fadeFrame;
    std::string size;
    std::string samples = "1";
    std::string threads;
    std::string frames = "1";
    std::string out = "corvala.png";
    std::optional<std::string> env;
    std::string yaw = "0", pitch = "0", roll = "0";
    std::string depth;
    std::string maxPixels;
    std::string exposure = "0";
    std::string background;
    std::string filter = "footprint";
    std::string library;
    std::string declarations;
};

// The command-line options that set lens parameters, by declared parameter name.
struct ParameterOption {
    // value points to the Options field the option fills; isSwitch selects parseSwitch and a Bool
    // declaration, and low, high and lowIncluded are read only for numbers.
    const char* option;
    const char* parameter;
    std::optional<std::string> Options::*value;
    bool isSwitch;
    float low, high;
    bool lowIncluded;
};

// Giving any of these options needs the chosen lens to declare the named parameter with the
// matching type, or the run fails before any rendering.
const ParameterOption parameterOptions[] = {
    {"--fov", "fieldOfView", &Options::fov, false, 0.0f, 360.0f, false},
    {"--radius", "circleRadius", &Options::radius, false, 0.0f, 100.0f, false},
    {"--fade-width", "fadeWidth", &Options::fadeWidth, false, 0.0f, 10.0f, true},
    {"--clip", "clipCircle", &Options::clip, true, 0, 0, false},
    {"--fade-circle", "fadeCircle", &Options::fadeCircle, true, 0, 0, false},
    {"--fade-frame", "fadeFrame", &Options::fadeFrame, true, 0, 0, false},
};

// The text splits at the first 'x'; each side is 1 to 65535, so the product fits in long long
// before it is compared with the budget: 4096x4096 is 16777216 pixels.
void parseSize(const std::string& text, long long pixelBudget, Camera& camera) {
    const size_t x = text.find('x');
    if (x == std::string::npos) {
        throw RenderError("--size: " + quote(text) + " is not WIDTHxHEIGHT");
    }
    const long long width = parseInteger(text.substr(0, x), "--size width", 1, 65535);
    const long long height = parseInteger(text.substr(x + 1), "--size height", 1, 65535);
    if (width * height > pixelBudget) {
        throw RenderError("--size: " + text + " is more than the pixel budget of " +
                          std::to_string(pixelBudget) + " pixels (raise it with --max-pixels)");
    }
    camera.width = int(width);
    camera.height = int(height);
}

class Progress;
// Global so that printError can clear a bar that is still on screen before writing its line.
Progress* shownProgress = nullptr;  // cleared before an error is printed

class Progress {
  public:
    // total counts image rows over all frames, as run passes height times frames.
    Progress(int total, bool shown) : total_(total), shown_(shown), start_(clock::now()) {}

    // try_lock makes a thread that finds another drawing skip its update instead of waiting.
    // Redraws come at most every 0.1 s, except the final one. At 150 of 600 rows after 3 s:
    // fraction 0.25, 7 of 30 marks filled, 25%, and 3 / 0.25 - 3 = 9 s left.
    void update(int done) {
        if (!shown_ || !lock_.try_lock()) {
            return;
        }
        const double seconds = elapsed();
        // lastShown_ starts at -1, so the first update always draws.
        if (done == total_ || seconds - lastShown_ > 0.1) {
            lastShown_ = seconds;
            const double fraction = double(done) / total_;
            const int filled = int(fraction * 30);
            const double left = fraction > 0 ? seconds / fraction - seconds : 0.0;
            std::fprintf(stderr, "\r[%.*s%.*s] %3d%%  %.1f s left ", filled,
                         "##############################", 30 - filled,
                         "..............................", int(fraction * 100), left);
            std::fflush(stderr);
        }
        lock_.unlock();
    }

    // A bar left by an error is cleared as the error unwinds, before the message is printed.
    ~Progress() {
        // Runs when run unwinds on an error, so the bar is gone and the global no longer points at
        // a destroyed object by the time main prints the message.
        finish();
        if (shownProgress == this) {
            shownProgress = nullptr;
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Clears the bar's line, so that what follows (the summary, an error) starts clean.
    void finish() {
        // Sixty spaces between carriage returns blank the bar's line; the lock keeps this from
        // interleaving with an update, and clearing shown_ makes later updates and calls no-ops.
        if (shown_) {
            std::lock_guard<std::mutex> hold(lock_);
            std::fprintf(stderr, "\r%60s\r", "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

    double elapsed() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

  private:
    using clock = std::chrono::steady_clock;
    int total_;
    bool shown_;
    clock::time_point start_;
    double lastShown_ = -1.0;
    std::mutex lock_;
};

// One line on standard error: control characters escaped, a runaway message cut.
void printError(const std::string& message) {
    if (shownProgress != nullptr) {
        shownProgress->finish();
    }
    const std::string line = printable(message, 1000);
    std::fprintf(stderr, "corvala-render: error: %s\n", line.c_str());
}

int run(int argc, char** argv) {
    // Called first, before any option is read or any file is touched.
    installFileSafety();
    Options options;
    CLI::App app{"Renders the built-in scene, or an equirectangular image, through a corvala lens.",
                 "corvala-render"};
    // Each option's help shows its real syntax; A:B animates a value from A to B over the frames.
    const auto animatable = [&](const char* name, auto& value, const std::string& help) {
        // Generic over the value's type, so the same helper fills both plain strings and the
        // optional parameter fields.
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
                   "Frames to render, [1, 100000]; files are numbered NAME.0001.EXT")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--out", options.out,
                   std::string("Output image: ") + writableFormats() + ", by extension")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_option("--depth", options.depth,
                   "Output depth: 8 or 16 (.png, .tif), half or float (.exr), float (.tif, .hdr)")
        ->type_name("8|16|half|float");
    app.add_option("--env", options.env,
                   std::string("Equirectangular image (") + readableFormats() +
                       ") as the surroundings instead of the scene; a name with %d or %04d "
                       "reads image N for frame N")
        ->type_name("FILE");
    app.add_option("--filter", options.filter,
                   "Panorama lookup: footprint (filtered over each sample's footprint, no "
                   "aliasing) or bilinear (one tap per sample)")
        ->type_name("footprint|bilinear")
        ->capture_default_str();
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
        // Help prints the usage and returns CLI11's exit code for it.
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        // Only the first line of CLI11's message is kept, so every error stays one line.
        if (const size_t newline = message.find('\n'); newline != std::string::npos) {
            message.resize(newline);
        }
        printError(message);
        return badInput;
    }

    // Everything on the command line is checked before any file is read.
    const int samples = int(parseInteger(options.samples, "--samples", 1, 4096));
    // hardware_concurrency may report 0 when the count is unknown; max makes that one thread.
    const int threads = options.threads.empty()
                            ? int(std::max(1u, std::thread::hardware_concurrency()))
                            : int(parseInteger(options.threads, "--threads", 1, 1024));
    const int frames = int(parseInteger(options.frames, "--frames", 1, 100000));
    // An explicit budget may go up to 2^34 pixels.
    const long long pixelBudget =
        options.maxPixels.empty() ? defaultPixelBudget
                                  : parseInteger(options.maxPixels, "--max-pixels", 1, 1LL << 34);
    const Animated yaw = parseAnimated(options.yaw, "--yaw", -360.0f, 360.0f, true);
    const Animated pitch = parseAnimated(options.pitch, "--pitch", -360.0f, 360.0f, true);
    const Animated roll = parseAnimated(options.roll, "--roll", -360.0f, 360.0f, true);
    const Animated exposure = parseAnimated(options.exposure, "--exposure", -64.0f, 64.0f, true);
    HostColor backgroundColor{};
    if (!options.background.empty()) {
        backgroundColor = parseColor(options.background);
    }
    // A null pointer tells grade there is no background to composite.
    const HostColor* background = options.background.empty() ? nullptr : &backgroundColor;
    // An animated value needs frames to animate over: with one frame it would silently be its
    // first value.
    const auto requireFrames = [&](const Animated& value, const char* option) {
        // With --frames 1 at() would return from, so an A:B value that differs is rejected rather
        // than silently fixed.
        if (value.animated() && frames < 2) {
            throw RenderError(std::string(option) + " animates from one value to another, but " +
                              "--frames is 1");
        }
    };
    requireFrames(yaw, "--yaw");
    requireFrames(pitch, "--pitch");
    requireFrames(roll, "--roll");
    requireFrames(exposure, "--exposure");
    const OutputFormat outputFormat = outputFormatFor(
        options.out, options.depth.empty() ? Depth::Default : parseDepth(options.depth));
    // Checked before it is mapped, so a misspelt filter fails instead of falling to Footprint.
    if (options.filter != "footprint" && options.filter != "bilinear") {
        throw RenderError("--filter: " + quote(options.filter) + " is not footprint or bilinear");
    }
    const EnvironmentFilter filter =
        options.filter == "bilinear" ? EnvironmentFilter::Bilinear : EnvironmentFilter::Footprint;
    if (options.env && options.env->empty()) {
        throw RenderError("--env: the file name is empty");
    }

    const std::string library = options.library.empty()
                                    ? installedFile("corvala" + std::string(librarySuffix))
                                    : options.library;
    const std::string hostModule = installedFile("corvala_host" + std::string(librarySuffix));
    // The default declarations file sits in the chosen library's folder, not the program's.
    const std::string declarationsPath =
        options.declarations.empty() ? folderOf(library) + "corvala.decl" : options.declarations;

    // An output must never overwrite one of the inputs.
    std::vector<std::string> outputs;
    // The exact file names each frame will be written to, so the checks below and the writers use
    // the same names.
    for (int f = 0; f < frames; ++f) {
        outputs.push_back(frameFileName(options.out, f, frames));
    }
    std::vector<std::pair<const char*, std::string>> inputs = {
        {"--library", library}, {"--declarations", declarationsPath}, {"host module", hostModule}};
    if (options.env) {
        for (int f = 0; f < frames; ++f) {
            inputs.emplace_back("--env", sequenceFileName(*options.env, f));
        }
    }
    // Every output is compared with every input, including each frame's panorama of a sequence,
    // before any input is read.
    for (const std::string& output : outputs) {
        for (const auto& [what, input] : inputs) {
            if (sameFile(output, input)) {
                throw RenderError("--out " + quote(output) + " is the same file as the " + what +
                                  " input");
            }
        }
    }

    requireRegularFile(library, "--library");
    // The declarations file is read with a limit of 1 << 20 bytes.
    const Declarations declarations = parseDeclarations(
        readSmallFile(declarationsPath, "--declarations", 1 << 20), declarationsPath);
    const ShaderDeclaration* shader = declarations.find(options.lens);
    if (shader == nullptr) {
        throw RenderError("--lens: unknown lens " + quote(options.lens) + " (not declared in " +
                          quote(declarationsPath) + ")");
    }

    // Lens parameters: the declared defaults, overridden by the options.
    const int count = int(shader->parameters.size());
    // The parameter block has parameterBlockWords value slots, so a longer declaration cannot fit.
    if (count > parameterBlockWords) {
        throw RenderError(quote(declarationsPath) + ": the shader \"" + shader->name +
                          "\" declares more than " + std::to_string(parameterBlockWords) +
                          " parameters");
    }
    // Holds the values of numeric options only; entries for switches and untouched parameters stay
    // 0 to 0 and are never read as connected.
    std::vector<Animated> numeric(count);
    // Twice parameterBlockWords: values in the first half, connection words in the second, all
    // zero unless set below.
    std::vector<std::uint32_t> block(size_t(parameterBlockWords) * 2, 0);
    for (int i = 0; i < count; ++i) {
        block[i] = shader->parameters[i].defaultWord;
    }
    for (const ParameterOption& p : parameterOptions) {
        const std::optional<std::string>& value = options.*(p.value);
        if (!value) {
            continue;
        }
        const int index = shader->find(p.parameter);
        if (index < 0) {
            throw RenderError(std::string(p.option) + " does not apply to the lens \"" +
                              shader->name + "\"");
        }
        const ParameterType needed = p.isSwitch ? ParameterType::Bool : ParameterType::Float;
        // The message states the declared type as the opposite of the one the option needs, since
        // those are the only two types an option asks for.
        if (shader->parameters[index].type != needed) {
            throw RenderError(
                quote(declarationsPath) + ": " + shader->name + "'s parameter " + p.parameter +
                " is declared " + (needed == ParameterType::Bool ? "float" : "bool") + ", but " +
                p.option + " sets a " + (needed == ParameterType::Bool ? "bool" : "float"));
        }
        if (p.isSwitch) {
            // A switch is stored as the word 1 or 0 and is never connected.
            block[index] = parseSwitch(*value, p.option) ? 1u : 0u;
        } else {
            numeric[index] = parseAnimated(*value, p.option, p.low, p.high, p.lowIncluded);
            requireFrames(numeric[index], p.option);
            // The block holds the first frame's value; an animated parameter's later values come
            // from connectedValues.
            block[index] = floatWord(numeric[index].from);
            if (numeric[index].animated()) {
                block[parameterBlockWords + index] = 1;  // connected: served per frame
            }
        }
    }

    Camera camera;
    if (options.size.empty()) {
        // A shader declaring no parameters gets the panorama size 1024x512; one with parameters
        // gets 512x512.
        options.size = count == 0 ? "1024x512" : "512x512";
    }
    parseSize(options.size, pixelBudget, camera);

    Environment environment;
    FrameSettings frame;
    frame.samples = samples;
    frame.threads = threads;
    // A sequence reads its panoramas frame by frame; a single panorama is read once.
    const bool sequence = options.env && sequenceFileName(*options.env, 0) != *options.env;
    if (options.env) {
        // Frame 0's panorama is read here, before the lens is loaded, so a bad image fails early.
        environment = Environment(readPanorama(sequenceFileName(*options.env, 0), pixelBudget),
                                  filter, threads);
        frame.trace = traceEnvironment;
        frame.footprints = filter == EnvironmentFilter::Footprint;
        frame.world = &environment;
        // With an environment the camera sits at the origin; the scene uses its own eye point.
        camera.position = {0.0f, 0.0f, 0.0f};
    } else {
        frame.trace = traceScene;
        camera.position = sceneEye;
    }
    { const OutputFile probe(outputs[0]); }  // a folder that takes no files fails now, not later
    // Loaded last, after every option, path and file check has passed.
    const Lens lens = loadLens(library, hostModule, *shader);

    // The bar is drawn only when standard error is a terminal, so redirected output gets no
    // carriage-return lines.
    const bool showProgress = isatty(fileno(stderr)) != 0;
    Progress progress(camera.height * frames, showProgress);
    shownProgress = &progress;
    const auto clockStart = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        // Each frame starts from the same block; nothing a frame sets carries over.
        frame.parameterBlock = block;
        frame.connectedValues.assign(size_t(parameterBlockWords), 0);
        for (int i = 0; i < count; ++i) {
            // A connected parameter gets its value for this frame, others their block word: --fov
            // 120:220 over 5 frames serves floatWord(170) at frame 2.
            frame.connectedValues[i] = block[parameterBlockWords + i] != 0
                                           ? floatWord(numeric[i].at(f, frames))
                                           : block[i];
        }
        camera.toWorld = cameraRotation(yaw.at(f, frames), pitch.at(f, frames), roll.at(f, frames));
        // Rows finished in earlier frames, so the bar runs once across the whole sequence.
        const int rowsBefore = f * camera.height;
        frame.progress = [&](int rows) { progress.update(rowsBefore + rows); };
        if (sequence && f > 0) {
            // Emptying the old environment first means two panoramas are never held in memory at
            // once.
            environment = Environment();  // the last panorama goes before the next comes
            environment = Environment(readPanorama(sequenceFileName(*options.env, f), pixelBudget),
                                      filter, threads);
        }
        FrameWriter writer(outputs[f], outputFormat, camera.width, camera.height);
        // Exposure is in stops: EV 1 doubles linear light, EV -1 halves it.
        const float scale = std::exp2(exposure.at(f, frames));
        FrameSink sink;
        sink.bytesPerRow = writer.bytesPerRow();
        // Rows are graded then converted by the writer in finish, and the converted rows are
        // written in deliver; both use this frame's scale and writer.
        sink.finish = [&](float* rgba, int rows, void* out) {
            grade(rgba, size_t(camera.width) * size_t(rows), scale, background);
            writer.convert(rgba, rows, out);
        };
        sink.deliver = [&](const void* rows, int count) { writer.write(rows, count); };
        renderFrame(lens, camera, frame, sink);
        // Each frame's file is committed after its render returns, before the next frame starts.
        writer.commit();
    }
    // Cleared before the summary so it does not print over the bar.
    progress.finish();
    shownProgress = nullptr;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStart).count();
    // Samples over all pixels and frames, for the throughput figure.
    const double sampleCount = double(camera.width) * camera.height * samples * frames;
    std::printf(
        "corvala-render: %s %dx%d, %d sample%s per pixel, %d frame%s, %.2f s, %.2f M samples/s\n",
        options.lens.c_str(), camera.width, camera.height, samples, samples == 1 ? "" : "s", frames,
        frames == 1 ? "" : "s", seconds, sampleCount / seconds / 1e6);
    // A failed flush of the summary, such as a closed pipe, is reported as a failure.
    if (std::fflush(stdout) != 0) {
        return badInput;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Any exception from run becomes one error line and status badInput; by then the bar has
        // been cleared by Progress's destructor during the unwind.
        return run(argc, argv);
    } catch (const std::exception& error) {
        printError(error.what());
        return badInput;
    }
}
