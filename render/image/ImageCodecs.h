// What the image layer asks of a codec back end: OpenImageIO on Linux, a minimal one on
// Windows. Only the image layer includes this.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "render/base/SafeFiles.h"
#include "render/image/Image.h"

namespace render {

// Formats a back end can write, with the depths each can hold (the first is the default).
struct WritableFormat {
    const char* extension;
    Depth depths[3];
};
extern const WritableFormat writableFormatTable[];
extern const int writableFormatCount;

// The shape of an image on its way to a file: straight-alpha sRGB codes (8 or 16-bit) or
// linear floats with premultiplied alpha, 3 or 4 channels interleaved, rows from the top.
struct ImageLayout {
    enum class Type { U8, U16, F32 };
    int width = 0;
    int height = 0;
    int channels = 0;
    Type type = Type::U8;
    bool storeAsHalf = false;  // floats kept in the file at half precision
    PanoramaCrop panorama;     // marked as a panorama (GPano XMP) where the format can say so

    size_t bytesPerRow() const {
        const size_t sample = type == Type::U8 ? 1 : (type == Type::U16 ? 2 : 4);
        return size_t(width) * size_t(channels) * sample;
    }
};

// Writes an image to a file band by band, from the top row down.
class RowWriter {
  public:
    virtual ~RowWriter() = default;
    // Work on rows [firstRow, firstRow + count) that needs no order (a format may compress
    // them here), from any thread, before writeRows is given the same rows.
    virtual void prepareRows(int /*firstRow*/, const void* /*rows*/, int /*count*/) {}
    // The next count rows, laid out as the writer was opened with.
    virtual void writeRows(const void* rows, int count) = 0;
    // Finishes the file after its last row; throws RenderError.
    virtual void close() = 0;
};

// How an image's integer codes map to linear light.
enum class CodeEncoding { Srgb, Linear, Gamma };

// Told of an image's progress as it is decoded.
struct DecodeListener {
    // Once the size, layout and encoding are known, before any pixel is decoded: integer
    // images report how their codes map to light (and the gamma, for Gamma).
    std::function<void(CodeEncoding encoding, float gamma)> pixelsFollow;
    // Rows [0, rows) are final: codes with straight alpha, or floats premultiplied.
    std::function<void(int rows)> rowsDone;
};

// The fewest bytes a file of format must have to hold an image of width x height pixels of
// bitsPerPixel bits as stored: a claim beyond that is refused before any buffer is made for
// it. Deflate packs at most 1032 bytes into one, so a PNG holds its raw rows (a filter byte
// each) in at least 1/1032 of their size; a Radiance run of one channel takes 2 bytes for at
// most 127 pixels. Other formats (JPEG's arithmetic coding, TIFF's and EXR's newer codecs)
// have no such bound: 0.
inline double leastFileBytes(const char* format, double width, double height, double bitsPerPixel) {
    if (std::strcmp(format, "png") == 0) {
        return height * (1.0 + std::ceil(width * bitsPerPixel / 8.0)) / 1032.0;
    }
    if (std::strcmp(format, "hdr") == 0) {
        return height * 4.0 * 2.0 * std::floor(width / 127.0);
    }
    return 0.0;
}

// Refuses, as corrupt, a file of fileBytes bytes that cannot hold the width x height pixels
// its header claims (see leastFileBytes); where leads the message.
inline void requireFileCanHold(const std::string& where, const char* format,
                               std::uint64_t fileBytes, long long width, long long height,
                               double bitsPerPixel) {
    if (double(fileBytes) < leastFileBytes(format, double(width), double(height), bitsPerPixel)) {
        throw RenderError(where + "corrupt image (a file of " + std::to_string(fileBytes) +
                          " bytes cannot hold " + std::to_string(width) + "x" +
                          std::to_string(height) + " pixels)");
    }
}

// Reads the image at path (already known to be a regular file) into image, refusing one
// larger than pixelBudget before decoding it.
void decodeImage(const std::string& path, long long pixelBudget, Image& image,
                 const DecodeListener& listener);

// Whether a PNG's gAMA (in hundred-thousandths) is within 1% of 1/2.2: what image tools write
// for an sRGB picture, and browsers read as sRGB. Both PNG readers read it so.
inline bool pngGammaIsSrgb(long gamma) {
    return gamma >= 45000 && gamma <= 45910;
}

// The format a file's first bytes name ("png", "jpeg", "openexr", "hdr", "tiff"); throws
// RenderError for any other. Only these formats' readers ever see a file: the image library's
// others (camera raw, video, scientific formats) stay out of reach of hostile input.
const char* formatByContent(const std::string& path, const std::string& where);

#if !defined(_WIN32)
// The image library's codecs, in a module the renderer loads when a file first needs them.
// They throw RenderError as the rest of the renderer does.
struct ImageLibrary {
    void (*decode)(const std::string& path, const char* format, long long pixelBudget, Image& image,
                   const DecodeListener& listener);
    std::unique_ptr<RowWriter> (*openWriter)(OutputFile& file, const std::string& extension,
                                             const ImageLayout& layout);
};
// What the module uses of the program, handed to it at load: it imports nothing of the
// program's own, so the program need not export its symbols, and the module's needs are
// this list. Each does what the function of the same name does (see SafeFiles.h).
struct ProgramServices {
    std::string (*quote)(const std::string& text, std::size_t limit);
    std::size_t (*readHead)(const std::string& path, unsigned char* data, std::size_t size);
    // A ReadOnlyFile: opened (throws RenderError), read from, closed.
    ReadOnlyFile* (*openReadOnly)(const std::string& path);
    std::size_t (*readSome)(const ReadOnlyFile& file, void* data, std::size_t size,
                            std::uint64_t offset);
    void (*closeReadOnly)(ReadOnlyFile* file);
    // A QuietStandardError: begun, and ended.
    QuietStandardError* (*quieten)();
    void (*endQuiet)(QuietStandardError* quiet);
    std::size_t (*readAt)(const OutputFile& file, void* data, std::size_t size,
                          std::uint64_t offset);
    bool (*writeAt)(OutputFile& file, const void* data, std::size_t size, std::uint64_t offset);
};
#define CORVALA_IMAGE_LIBRARY_EXPORT __attribute__((visibility("default")))
// The module's one export.
extern "C" CORVALA_IMAGE_LIBRARY_EXPORT const ImageLibrary* corvalaImageLibrary(
    const ProgramServices* program);
#endif

// Starts an image in the format of extension, written through file; throws RenderError.
std::unique_ptr<RowWriter> openRowWriter(OutputFile& file, const std::string& extension,
                                         const ImageLayout& layout);

}  // namespace render
