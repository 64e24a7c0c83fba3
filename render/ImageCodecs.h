// What the image layer asks of a codec back end: OpenImageIO on Linux, a minimal one on
// Windows. Only the image layer includes this.
#pragma once

#include <string>

#include "render/ImageFiles.h"
#include "render/SafeFiles.h"

namespace render {

// Formats a back end can write, with the depths each can hold (the first is the default).
struct WritableFormat {
    const char* extension;
    Depth depths[3];
};
extern const WritableFormat writableFormatTable[];
extern const int writableFormatCount;

// An image ready for a file: straight-alpha sRGB codes (8 or 16-bit) or linear floats with
// premultiplied alpha, 3 or 4 channels interleaved.
struct EncodedImage {
    enum class Type { U8, U16, F32 };
    int width = 0;
    int height = 0;
    int channels = 0;
    Type type = Type::U8;
    bool storeAsHalf = false;  // floats kept in the file at half precision
    const void* pixels = nullptr;
};

// How a panorama's integer codes map to linear light.
enum class CodeEncoding { Srgb, Linear, Gamma };

// Reads the image at path (already known to be a regular file) into a Panorama, refusing one
// larger than pixelBudget before decoding it. Integer images report their encoding through
// encoding (and gamma); the decode table is made by the caller.
Panorama decodeImage(const std::string& path, long long pixelBudget, CodeEncoding& encoding,
                     float& gamma);

// Writes image in the format of extension through file; throws ImageError or FileError.
void encodeImage(OutputFile& file, const std::string& extension, const EncodedImage& image);

}  // namespace render
