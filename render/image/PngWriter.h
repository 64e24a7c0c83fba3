// PNG files written with their compression spread over the rendering threads: each band of rows
// is filtered and deflated where it was finished, into a block that ends on a byte with the
// history cleared (a full flush), so the blocks of all bands, in order, make one zlib stream;
// the Adler-32 checksums of the bands are combined as they are written.
#pragma once

#include <memory>

#include "render/image/ImageCodecs.h"

namespace render {

class OutputFile;

std::unique_ptr<RowWriter> openPngWriter(OutputFile& file, const ImageLayout& layout);

}  // namespace render
