// Reading images and writing frames: the only part of the renderer that knows an image
// format. Linux builds read and write PNG themselves and every other format through the image
// library's module; the Windows build has a minimal reader and writer of its own behind the
// same interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/base/Error.h"
#include "render/image/Image.h"

namespace render {

// Reads an image by its content (EXR, Radiance HDR, PNG, JPEG, TIFF on Linux).
// The size is checked against pixelBudget from the header, before any pixel is decoded.
// rowsDone (if set) is called, from the thread that reads, as rows [0, rows) become final;
// the rest of it is not yet to be read from.
void readImage(const std::string& path, long long pixelBudget, Image& image,
               const std::function<void(int rows)>& rowsDone);

// Premultiplied linear RGBA pixels as sRGB codes, 8 or 16-bit: with alpha, straight RGBA;
// without, RGB of the picture over black.
void toCodes(const float* rgba, size_t pixels, bool sixteen, bool alpha, void* out);

// Gives an integer image read from elsewhere (a video's frame) the table that reads its codes
// as sRGB, as a PNG of the same codes is read.
void readCodesAsSrgb(Image& image);

// Whether the file at path is a whole frame of width x height: its format's end marker in
// place, and every pixel read back. A frame cut short (by a power cut before it reached the
// disk, by a full disk) is not.
bool frameIsWhole(const std::string& path, int width, int height, long long pixelBudget);

// Parses "8", "16", "half" or "float"; throws RenderError for anything else.
Depth parseDepth(const std::string& text);

struct OutputFormat {
    std::string extension;  // lower case, without the dot
    Depth depth = Depth::Eight;
    // A panorama, marked so in PNG, JPEG and TIFF files (GPano XMP).
    PanoramaCrop panorama;
};

// The output format a file name and depth ask for; throws RenderError for an unknown
// extension ("\"x.bmp\": the name must end in ...") or a depth the format cannot hold
// ("16: a .jpg file holds 8").
OutputFormat outputFormatFor(const std::string& path, Depth depth);

// The formats this build reads and writes, for the help text and messages.
const char* readableFormats();
const char* writableFormats();

class OutputFile;
class RowWriter;
struct ImageLayout;

// A frame on its way to a file, band by band from the top row: rows of premultiplied linear
// RGBA are converted to the file's codes (from any thread) and then written in order. The file
// appears whole under its name at commit(), or not at all.
class FrameWriter {
  public:
    FrameWriter(const std::string& path, const OutputFormat& format, int width, int height);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    size_t bytesPerRow() const;
    // Converts rows of premultiplied linear RGBA into bytesPerRow() bytes each at out.
    void convert(const float* rgba, int rows, void* out) const;
    // Does what the format can do with converted rows [firstRow, firstRow + count) before
    // their turn (a PNG file compresses them); from any thread.
    void prepare(int firstRow, const void* rows, int count);
    // Writes the next count converted rows.
    void write(const void* rows, int count);
    // Finishes the file and puts it in place; throws RenderError.
    void commit();

  private:
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<ImageLayout> layout_;
    std::unique_ptr<RowWriter> rows_;
    bool alpha_ = true;
};

// The sRGB transfer function and its inverse.
inline float srgbToLinear(float encoded) {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}
inline float linearToSrgb(float linear) {
    if (!(linear > 0.0f)) {
        return 0.0f;
    }
    if (linear >= 1.0f) {
        return 1.0f;
    }
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

}  // namespace render
