/*
 * Reads environment panoramas and writes rendered frames in formats chosen by the output name's
 * extension. readPanorama checks and decodes the file, then fills a table mapping each stored code
 * to a linear value. outputFormatFor matches the extension and requested depth against the
 * writable-format table. writeFrame turns linear RGBA floats (four per pixel) into the chosen
 * channel count and depth, splitting per-pixel work across threads with inParallel. It then
 * encodes into an OutputFile, and commit is reached only once encodeImage has returned.
 */
#include "render/ImageFiles.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "render/ImageCodecs.h"
#include "render/SafeFiles.h"

namespace render {
namespace {

// Returns the text after the last dot only when that dot follows the last separator. For example,
// "out/Frame.JPEG" gives "jpg", while "dir.v2/frame" gives an empty string.
std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (extension == "jpeg") {
        return "jpg";
    }
    if (extension == "tiff") {
        return "tif";
    }
    return extension;
}

const char* depthName(Depth depth) {
    switch (depth) {
        case Depth::Eight:
            return "8";
        case Depth::Sixteen:
            return "16";
        case Depth::Half:
            return "half";
        case Depth::Float:
            return "float";
        case Depth::Default:
            break;
    }
    // Depth::Default, and any value the switch does not list, is named "default".
    return "default";
}

// Runs convert(begin, end) over [0, count) on up to threads threads; fewer if threads cannot
// be started.
template <class Convert>
void inParallel(size_t count, int threads, const Convert& convert) {
    std::vector<std::thread> helpers;
    // Helper t takes [count*t/threads, count*(t+1)/threads). For count 10 and threads 3, the
    // helpers take [3,6) and [6,10) and the caller takes [0,3). With threads 0 or 1 no helper
    // starts, and the caller does everything.
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(convert, count * t / threads, count * (t + 1) / threads);
        } catch (const std::system_error&) {
            // Do the helper's share here.
            convert(count * t / threads, count * (t + 1) / threads);
        }
    }
    convert(0, count / std::max(threads, 1));
    for (auto& helper : helpers) {
        helper.join();
    }
}

// 8-bit sRGB codes by a branch-free binary search among the linear values halfway between
// codes: exact rounding without a power function per channel.
unsigned char srgbByte(float linear) {
    // t[code-1] holds the linear value at which rounding moves from code-1 to code. The table is
    // built once, on the first call.
    static const std::vector<float> thresholds = [] {
        std::vector<float> t(256, INFINITY);
        for (int code = 1; code < 256; ++code) {
            t[code - 1] = srgbToLinear((float(code) - 0.5f) / 255.0f);
        }
        return t;
    }();
    int code = 0;
    // Eight steps add 128, 64 and so on down to 1 whenever linear reaches the threshold of the
    // code above, so the result lies in 0..255. NaN fails every comparison and gives 0.
    for (int step = 128; step > 0; step /= 2) {
        code += linear >= thresholds[code + step - 1] ? step : 0;
    }
    return (unsigned char)code;
}

std::uint16_t srgbWord(float linear) {
    // linearToSrgb already clamps to [0,1], so the rounded result fits in 0..65535.
    return std::uint16_t(std::lround(65535.0f * linearToSrgb(linear)));
}

float clampUnit(float value) {
    return std::fmin(1.0f, std::fmax(0.0f, value));
}

void buildDecodeTable(Panorama& panorama, CodeEncoding encoding, float gamma) {
    // Float storage is read directly, so it needs no table.
    if (panorama.storage == Panorama::Storage::Floats) {
        return;
    }
    // There is one entry per stored code. For 8-bit storage, code 128 decodes from 128/255 under
    // the file's encoding.
    const int codes = panorama.storage == Panorama::Storage::Bytes ? 256 : 65536;
    panorama.decode.resize(size_t(codes));
    for (int code = 0; code < codes; ++code) {
        const float value = float(code) / float(codes - 1);
        switch (encoding) {
            case CodeEncoding::Srgb:
                panorama.decode[code] = srgbToLinear(value);
                break;
            case CodeEncoding::Linear:
                panorama.decode[code] = value;
                break;
            case CodeEncoding::Gamma:
                panorama.decode[code] = std::pow(value, gamma);
                break;
        }
    }
}

}  // namespace

float srgbToLinear(float encoded) {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

float linearToSrgb(float linear) {
    // Written as a negated test so that negatives, zero and NaN all give 0.
    if (!(linear > 0.0f)) {
        return 0.0f;
    }
    if (linear >= 1.0f) {
        return 1.0f;
    }
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

Depth parseDepth(const std::string& text) {
    if (text == "8") {
        return Depth::Eight;
    }
    if (text == "16") {
        return Depth::Sixteen;
    }
    if (text == "half") {
        return Depth::Half;
    }
    if (text == "float") {
        return Depth::Float;
    }
    throw ImageError("--depth: " + quote(text) + " is not 8, 16, half or float");
}

OutputFormat outputFormatFor(const std::string& path, Depth depth) {
    const std::string extension = lowerExtension(path);
    // Returns on the first table entry whose extension matches. If none matches, the name is
    // refused and the error lists the writable formats.
    for (int i = 0; i < writableFormatCount; ++i) {
        const WritableFormat& format = writableFormatTable[i];
        if (extension != format.extension) {
            continue;
        }
        if (depth == Depth::Default) {
            // With no depth requested, the format's first listed depth is used.
            return {extension, format.depths[0]};
        }
        std::string held;
        // The allowed depths end at the first Default. held collects their names for the error,
        // e.g. "8 or 16".
        for (const Depth allowed : format.depths) {
            if (allowed == Depth::Default) {
                break;
            }
            if (allowed == depth) {
                return {extension, depth};
            }
            held += held.empty() ? "" : " or ";
            held += depthName(allowed);
        }
        throw ImageError("--depth " + std::string(depthName(depth)) + ": a ." + extension +
                         " file holds " + held);
    }
    throw ImageError("--out " + quote(path) + ": the name must end in " + writableFormats());
}

Panorama readPanorama(const std::string& path, long long pixelBudget) {
    requireRegularFile(path, "--env");
    CodeEncoding encoding = CodeEncoding::Srgb;
    float gamma = 1.0f;
    Panorama panorama = decodeImage(path, pixelBudget, encoding, gamma);
    // The table is built from the encoding and gamma as they stand after decodeImage.
    buildDecodeTable(panorama, encoding, gamma);
    return panorama;
}

void writeFrame(const std::string& path, const OutputFormat& format, int width, int height,
                const Pixels& rgba, int threads) {
    const size_t pixels = size_t(width) * size_t(height);
    EncodedImage image;
    image.width = width;
    image.height = height;
    // JPEG and Radiance HDR hold no alpha: the colour is then the picture over black.
    const bool alpha = format.extension != "jpg" && format.extension != "hdr";
    image.channels = alpha ? 4 : 3;
    image.storeAsHalf = format.depth == Depth::Half;
    const int n = image.channels;

    // Only the vector for the chosen depth is sized. Its elements start uninitialised, and the
    // conversion loop writes every one of them.
    std::vector<unsigned char, NoFill<unsigned char>> bytes;
    std::vector<std::uint16_t, NoFill<std::uint16_t>> words;
    std::vector<float, NoFill<float>> floats;
    if (format.depth == Depth::Eight || format.depth == Depth::Sixteen) {
        const bool eight = format.depth == Depth::Eight;
        if (eight) {
            bytes.resize(pixels * n);
            image.type = EncodedImage::Type::U8;
            image.pixels = bytes.data();
        } else {
            words.resize(pixels * n);
            image.type = EncodedImage::Type::U16;
            image.pixels = words.data();
        }
        inParallel(pixels, threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const float* p = &rgba[i * 4];
                // Alpha is clamped to [0,1] before it is used as a divisor or stored.
                const float a = clampUnit(p[3]);
                // Straight alpha: the colour is divided by the coverage it was weighted with.
                const float scale = alpha ? (a > 0.0f ? 1.0f / a : 0.0f) : 1.0f;
                for (int c = 0; c < 3; ++c) {
                    const float linear = p[c] * scale;
                    if (eight) {
                        bytes[i * n + c] = srgbByte(linear);
                    } else {
                        words[i * n + c] = srgbWord(linear);
                    }
                }
                if (alpha) {
                    if (eight) {
                        // Alpha is stored linearly, without the sRGB curve applied to colour.
                        bytes[i * n + 3] = (unsigned char)std::lround(255.0f * a);
                    } else {
                        words[i * n + 3] = std::uint16_t(std::lround(65535.0f * a));
                    }
                }
            }
        });
    } else if (alpha) {
        image.type = EncodedImage::Type::F32;
        // Float output with alpha hands the caller's buffer to the encoder unchanged, at four
        // channels per pixel.
        image.pixels = rgba.data();
    } else {
        // Without alpha, three channels are copied per pixel, with negative values raised to zero.
        floats.resize(pixels * 3);
        inParallel(pixels, threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                for (int c = 0; c < 3; ++c) {
                    floats[i * 3 + c] = std::fmax(0.0f, rgba[i * 4 + c]);
                }
            }
        });
        image.type = EncodedImage::Type::F32;
        image.pixels = floats.data();
    }

    OutputFile file(path);
    encodeImage(file, format.extension, image);
    // Commit comes last, so if encoding throws, the committing step is never reached.
    file.commit();
}

}  // namespace render
