// The floor under a reprojected sequence: the CPU time the renderer's own codecs take to decode
// its images and to encode domes like the ones it writes, with no reprojection at all.
// Usage: corvala_codec_floor INPUT-PATTERN FRAMES DOME-PATTERN
//   (patterns with %d, numbered from 1; the domes are any images of the output's size)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/image/ImageFiles.h"

namespace {

// Reads the CPU time of the whole process, across all its threads, rather than wall time, so time
// spent blocked on disk is not counted. Only the difference between two readings means anything.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Formats the pattern with the frame number as its only argument. For example, "in/%d.png" with
// frame 3 gives "in/3.png". snprintf cuts names longer than 4095 characters.
std::string numbered(const char* pattern, int frame) {
    char name[4096];
    std::snprintf(name, sizeof name, pattern, frame);
    return name;
}

// The image's pixels as premultiplied linear RGBA, as the renderer hands them to a writer.
std::vector<float> linearPixels(const render::Image& image) {
    // Images with fewer than four channels get alpha 1.0. For example, an RGB byte image becomes
    // RGBA with a=1.
    std::vector<float> rgba(size_t(image.width) * image.height * 4);
    for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
        for (int c = 0; c < 4; ++c) {
            float value = 1.0f;
            if (c < image.channels) {
                const size_t at = i * image.channels + c;
                switch (image.storage) {
                    case render::Image::Storage::Bytes:
                        // Colour codes go through the image's decode table, indexed by the stored
                        // byte. Alpha is scaled linearly, so 255 becomes 1.0 and 0 becomes 0.
                        value = c < 3 ? image.decode[image.bytes[at]] : image.bytes[at] / 255.0f;
                        break;
                    case render::Image::Storage::Words:
                        value = c < 3 ? image.decode[image.words[at]] : image.words[at] / 65535.0f;
                        break;
                    case render::Image::Storage::Floats:
                        // Float pixels are copied as stored, with no decode table.
                        value = image.floats[at];
                        break;
                }
            }
            rgba[i * 4 + c] = value;
        }
    }
    return rgba;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corvala_codec_floor INPUT-PATTERN FRAMES DOME-PATTERN\n");
        return 2;
    }
    // A FRAMES argument that is not a number gives 0. The loop then never runs and both totals
    // print as 0.00.
    const int frames = std::atoi(argv[2]);
    const char* scratch = std::getenv("TMPDIR");
    // The process id keeps concurrent runs from writing the same scratch file. Each frame
    // overwrites the one file.
    const std::string out = std::string(scratch != nullptr ? scratch : "/tmp") +
                            "/corvala-codec-floor-" + std::to_string(::getpid()) + ".png";
    double decoding = 0.0, encoding = 0.0;
    try {
        for (int f = 1; f <= frames; ++f) {
            render::Image image;
            // Only decoding the input frame is timed. Reading the dome and converting it to floats
            // below are not.
            const double start = cpuSeconds();
            render::readImage(numbered(argv[1], f), render::defaultPixelBudget, image, {});
            decoding += cpuSeconds() - start;

            render::Image dome;
            render::readImage(numbered(argv[3], f), render::defaultPixelBudget, dome, {});
            const std::vector<float> rgba = linearPixels(dome);
            const double begin = cpuSeconds();
            // The clock starts before the writer is built, so its setup counts toward encoding.
            render::FrameWriter writer(out, render::outputFormatFor(out, render::Depth::Default),
                                       dome.width, dome.height);
            // One band of 16 rows is converted and written at a time, reusing this buffer.
            std::vector<unsigned char> bytes(writer.bytesPerRow() * 16);
            for (int y = 0; y < dome.height; y += 16) {
                // The last band may be short. For a height of 100, bands start at 0, 16, …, 96,
                // and the last has 4 rows.
                const int rows = std::min(16, dome.height - y);
                writer.convert(&rgba[size_t(y) * dome.width * 4], rows, bytes.data());
                writer.write(bytes.data(), rows);
            }
            // Committing is inside the timed span, so whatever the writer does on commit counts
            // toward encoding.
            writer.commit();
            encoding += cpuSeconds() - begin;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvala_codec_floor: %s\n", error.what());
        return 2;
    }
    // The scratch file is removed only after every frame has been encoded.
    std::remove(out.c_str());
    std::printf("codec floor (CPU): decode %.2f s + encode %.2f s\n", decoding, encoding);
    return 0;
}
