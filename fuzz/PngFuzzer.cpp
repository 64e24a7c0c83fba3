// Feeds the renderer's own PNG reader arbitrary files: it must read one whole, leave it to the
// image library, or refuse it with its own error, never crash, hang, trip a sanitizer or take
// memory the file cannot justify. A mutator fixes each chunk's checksum after most mutations,
// so that the inputs get past the checksums to the chunks and the pixels behind them.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "render/image/PngReader.h"

extern "C" size_t LLVMFuzzerMutate(std::uint8_t* data, size_t size, size_t maxSize);

namespace {

// Pixels at most: enough for every shape the seeds have, and bounded memory per input.
constexpr long long pixelBudget = 1 << 20;

std::uint32_t bigEndian(const std::uint8_t* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
           std::uint32_t(at[3]);
}

// The input as a file without a name on disk, which the reader opens by path.
const std::string& inputFile(int& descriptor) {
    static std::string path;
    if (path.empty()) {
        descriptor = memfd_create("png-fuzz-input", 0);
        if (descriptor < 0) {
            __builtin_trap();
        }
        path = "/proc/self/fd/" + std::to_string(descriptor);
    }
    return path;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(std::uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (seed % 8 == 0) {
        return size;  // a checksum left as the mutation made it
    }
    for (size_t at = 8; at + 12 <= size;) {
        const std::uint32_t length = bigEndian(data + at);
        if (length > size - at - 12) {
            break;
        }
        const std::uint32_t crc = std::uint32_t(crc32(0, data + at + 4, uInt(length) + 4));
        std::uint8_t* stored = data + at + 8 + length;
        stored[0] = std::uint8_t(crc >> 24), stored[1] = std::uint8_t(crc >> 16);
        stored[2] = std::uint8_t(crc >> 8), stored[3] = std::uint8_t(crc);
        at += 12 + size_t(length);
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static int descriptor = -1;
    const std::string& path = inputFile(descriptor);
    if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, data, size, 0) != ssize_t(size)) {
        __builtin_trap();
    }
    render::Image image;
    int rowsSeen = 0;
    render::DecodeListener listener;
    listener.rowsDone = [&](int rows) {
        // Rows are final in order, and never more than the image has.
        if (rows <= rowsSeen || rows > image.height) {
            __builtin_trap();
        }
        rowsSeen = rows;
    };
    try {
        if (render::decodePlainPng(path, pixelBudget, image, listener) &&
            (rowsSeen != image.height || (image.channels != 3 && image.channels != 4))) {
            __builtin_trap();  // read whole, yet not every row told
        }
    } catch (const render::RenderError&) {
    }
    return 0;
}
