/*
 * Converts between the renderer's premultiplied linear RGBA floats and image files. Reading goes
 * through decodeImage. Its listener builds the code-to-linear table once the decoder has set the
 * image's storage. frameIsWhole checks a format's end marker, then reads the frame back with
 * readImage. Writing takes a format from outputFormatFor; a FrameWriter converts rows to sRGB
 * codes or clamped floats and passes them to a row writer through prepare and write, with commit
 * last.
 */
#include "render/image/ImageFiles.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "render/base/Numbers.h"
#include "render/base/Paths.h"
#include "render/base/SafeFiles.h"
#include "render/image/ImageCodecs.h"

namespace render {
namespace {

// Spells a depth as parseDepth does, for messages; Default, which parseDepth refuses, reads
// "default".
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
    return "default";
}

// 8-bit sRGB codes, exactly rounded, without a power function per channel: the linear values
// halfway between codes are thresholds, and a table by the top bits of the value gives the
// code where its run of values starts. Those runs are narrower than the gaps between
// thresholds, so at most one more threshold can lie below the value.
struct SrgbBytes {
    static constexpr int dropped = 15;  // low bits of a float below 1 not looked at
    float thresholds[256];              // thresholds[c]: the lowest value of code c + 1
    // start[i] is the code of the smallest float whose bits shifted right by dropped equal i;
    // 0x3f800000 >> 15 = 32512, so 32513 entries cover every float from 0 up to 1.
    std::vector<unsigned char> start;

    SrgbBytes() {
        for (int code = 0; code < 255; ++code) {
            thresholds[code] = srgbToLinear((float(code) + 0.5f) / 255.0f);
        }
        // An infinite last threshold stops both the building loop and the one-step correction at
        // code 255.
        thresholds[255] = INFINITY;
        const std::uint32_t one = 0x3f800000u;  // the bits of 1.0f
        start.resize(size_t(one >> dropped) + 1);
        int code = 0;
        // Positive float bits grow with the value, so code only rises from run to run, and one
        // pass over the thresholds fills the table.
        for (std::uint32_t run = 0; run < start.size(); ++run) {
            float lowest;
            const std::uint32_t bits = run << dropped;
            std::memcpy(&lowest, &bits, sizeof lowest);
            while (lowest >= thresholds[code]) {
                ++code;
            }
            start[run] = (unsigned char)code;
        }
    }

    unsigned char operator()(float linear) const {
        // Zero, negatives and NaN, for which every comparison is false, give 0.
        if (!(linear > 0.0f)) {
            return 0;
        }
        if (linear >= 1.0f) {
            return 255;
        }
        int code = start[bitCast<std::uint32_t>(linear) >> dropped];
        code += linear >= thresholds[code] ? 1 : 0;
        return (unsigned char)code;
    }
};

unsigned char srgbByte(float linear) {
    // Built on the first call; C++11 makes the initialisation of a local static thread-safe.
    static const SrgbBytes table;
    return table(linear);
}

std::uint16_t srgbWord(float linear) {
    // No table for 65536 codes: linearToSrgb clamps to [0, 1] and maps NaN to 0, and the result is
    // rounded.
    return std::uint16_t(std::lround(65535.0f * linearToSrgb(linear)));
}

float clampUnit(float value) {
    // (Comparisons, not fmin and fmax: those are calls into the maths library, per pixel.)
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;  // NaN is 0
}

// Sized by image.storage, so it must run after the decoder has set it. For a byte image, sRGB code
// 128 is 128/255 ≈ 0.502, which decodes to about 0.216.
void buildDecodeTable(Image& image, CodeEncoding encoding, float gamma) {
    if (image.storage == Image::Storage::Floats) {
        return;
    }
    const int codes = image.storage == Image::Storage::Bytes ? 256 : 65536;
    image.decode.resize(size_t(codes));
    for (int code = 0; code < codes; ++code) {
        const float value = float(code) / float(codes - 1);
        switch (encoding) {
            case CodeEncoding::Srgb:
                image.decode[code] = srgbToLinear(value);
                break;
            case CodeEncoding::Linear:
                image.decode[code] = value;
                break;
            case CodeEncoding::Gamma:
                image.decode[code] = std::pow(value, gamma);
                break;
        }
    }
}

}  // namespace

// rgba holds four floats per pixel whatever alpha says; out holds 3 or 4 bytes or words per pixel,
// packed. Colour is not clamped here: srgbByte and srgbWord clamp after the division.
void toCodes(const float* rgba, size_t pixels, bool sixteen, bool alpha, void* out) {
    const int n = alpha ? 4 : 3;
    auto* bytes = static_cast<unsigned char*>(out);
    auto* words = static_cast<std::uint16_t*>(out);
    for (size_t i = 0; i < pixels; ++i) {
        const float* p = &rgba[i * 4];
        const float a = clampUnit(p[3]);
        // Straight alpha: the colour is divided by the coverage it was weighted with.
        const float scale = alpha ? (a > 0.0f ? 1.0f / a : 0.0f) : 1.0f;
        for (int c = 0; c < 3; ++c) {
            const float linear = p[c] * scale;
            if (!sixteen) {
                bytes[i * n + c] = srgbByte(linear);
            } else {
                words[i * n + c] = srgbWord(linear);
            }
        }
        if (alpha) {
            if (!sixteen) {
                bytes[i * n + 3] = (unsigned char)std::lround(255.0f * a);
            } else {
                words[i * n + 3] = std::uint16_t(std::lround(65535.0f * a));
            }
        }
    }
}

void readCodesAsSrgb(Image& image) {
    // The gamma argument is ignored for sRGB.
    buildDecodeTable(image, CodeEncoding::Srgb, 1.0f);
}

// Matches exactly and case-sensitively; "default" is refused.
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
    throw RenderError(quote(text) + " is not 8, 16, half or float");
}

// The first table entry with this extension decides. Its depths end at the first Default, and
// Default asks for the first of them. The loop gathers names for the message as it goes, so an
// entry listing 8 and then 16, asked for float, throws "float: a .<extension> file holds 8 or 16".
// The panorama is left empty.
OutputFormat outputFormatFor(const std::string& path, Depth depth) {
    const std::string extension = lowerExtension(path);
    for (int i = 0; i < writableFormatCount; ++i) {
        const WritableFormat& format = writableFormatTable[i];
        if (extension != format.extension) {
            continue;
        }
        if (depth == Depth::Default) {
            return {extension, format.depths[0], {}};
        }
        std::string held;
        for (const Depth allowed : format.depths) {
            if (allowed == Depth::Default) {
                break;
            }
            if (allowed == depth) {
                return {extension, depth, {}};
            }
            held += held.empty() ? "" : " or ";
            held += depthName(allowed);
        }
        throw RenderError(std::string(depthName(depth)) + ": a ." + extension + " file holds " +
                          held);
    }
    throw RenderError(quote(path) + ": the name must end in " + writableFormats());
}

// The lambda captures image by reference and lives only for this call; decodePlainPng calls
// pixelsFollow after it has set storage and sized the pixels.
void readImage(const std::string& path, long long pixelBudget, Image& image,
               const std::function<void(int rows)>& rowsDone) {
    requireRegularFile(path);
    DecodeListener listener;
    listener.pixelsFollow = [&](CodeEncoding encoding, float gamma) {
        buildDecodeTable(image, encoding, gamma);
    };
    listener.rowsDone = rowsDone;
    decodeImage(path, pixelBudget, image, listener);
}

bool frameIsWhole(const std::string& path, int width, int height, long long pixelBudget) {
    try {
        // A frame cut short has no end marker where its format has one...
        unsigned char head[8] = {}, tail[12] = {};
        {
            // The block closes the file before readImage opens it again. A file under 20 bytes,
            // head and tail together, is not whole.
            const ReadOnlyFile file(path);
            const std::uint64_t size = file.size();
            if (size < sizeof head + sizeof tail || !file.readAt(head, sizeof head, 0) ||
                !file.readAt(tail, sizeof tail, size - sizeof tail)) {
                return false;
            }
        }
        static const unsigned char pngStart[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        static const unsigned char pngEnd[12] = {0,   0,   0,    0,    'I',  'E',
                                                 'N', 'D', 0xae, 0x42, 0x60, 0x82};
        // Only PNG and JPEG have an end marker checked; other formats rest on the read back alone.
        const bool png = std::memcmp(head, pngStart, sizeof pngStart) == 0;
        const bool jpeg = head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
        if ((png && std::memcmp(tail, pngEnd, sizeof tail) != 0) ||
            (jpeg && (tail[10] != 0xff || tail[11] != 0xd9))) {
            return false;
        }
        // ...and, whatever the format, reads back whole at its size.
        Image image;
        readImage(path, pixelBudget, image, {});
        return image.width == width && image.height == height;
    } catch (const std::exception&) {
        return false;
    }
}

// Members are declared file_, layout_, rows_, so rows_, opened on the other two, is destroyed
// first.
FrameWriter::FrameWriter(const std::string& path, const OutputFormat& format, int width, int height)
    : file_(std::make_unique<OutputFile>(path)) {
    layout_ = std::make_unique<ImageLayout>();
    layout_->width = width;
    layout_->height = height;
    // JPEG and Radiance HDR hold no alpha: the colour is then the picture over black.
    alpha_ = format.extension != "jpg" && format.extension != "hdr";
    layout_->channels = alpha_ ? 4 : 3;
    // Half and Float are both handed over as 32-bit floats; storeAsHalf tells the row writer how
    // to store them.
    layout_->storeAsHalf = format.depth == Depth::Half;
    layout_->panorama = format.panorama;
    layout_->type = format.depth == Depth::Eight     ? ImageLayout::Type::U8
                    : format.depth == Depth::Sixteen ? ImageLayout::Type::U16
                                                     : ImageLayout::Type::F32;
    rows_ = openRowWriter(*file_, format.extension, *layout_);
}

FrameWriter::~FrameWriter() = default;

size_t FrameWriter::bytesPerRow() const {
    return layout_->bytesPerRow();
}

void FrameWriter::convert(const float* rgba, int rows, void* out) const {
    // rgba is read with a stride of four floats, out with the layout's channel count, so with
    // three channels the alpha is dropped.
    const size_t pixels = size_t(layout_->width) * size_t(rows);
    const int n = layout_->channels;
    if (layout_->type == ImageLayout::Type::F32) {
        // Nothing that is not a finite number reaches a file: the largest value the file's
        // floats hold stands for anything larger.
        const float largest = layout_->storeAsHalf ? 65504.0f : FLT_MAX;
        // Floats stay premultiplied; only toCodes divides by alpha. Without alpha, negatives
        // become 0. 65504 is the largest finite half.
        const float lowest = alpha_ ? -largest : 0.0f;
        auto* floats = static_cast<float*>(out);
        for (size_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < n; ++c) {
                const float value = rgba[i * 4 + c];
                floats[i * n + c] =
                    value != value ? 0.0f : std::fmax(lowest, std::fmin(largest, value));
            }
        }
        return;
    }
    toCodes(rgba, pixels, layout_->type == ImageLayout::Type::U16, alpha_, out);
}

void FrameWriter::prepare(int firstRow, const void* rows, int count) {
    rows_->prepareRows(firstRow, rows, count);
}

void FrameWriter::write(const void* rows, int count) {
    rows_->writeRows(rows, count);
}

void FrameWriter::commit() {
    // The row writer is closed first, so whatever it still holds reaches the file before the file
    // is put in place.
    rows_->close();
    file_->commit();
}

}  // namespace render
