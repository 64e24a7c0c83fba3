// PNG images read by the renderer itself, the way most arrive (8 or 16 bits, RGB or RGBA,
// not interlaced, no chunk that changes how the pixels read): inflated with ISA-L as the IDAT
// chunks stream in, and unfiltered row by row into place, each band handed on to the pyramid
// as it is done. Any other PNG is left to the image library.
#pragma once

#include <string>

#include "render/image/ImageCodecs.h"

namespace render {

// Reads the PNG at path into image if it is one this reader takes, and returns true;
// returns false, having changed nothing, if it is not. Throws RenderError for a file it takes
// that is damaged, or over pixelBudget (OverPixelBudget).
bool decodePlainPng(const std::string& path, long long pixelBudget, Image& image,
                    const DecodeListener& listener);

}  // namespace render
