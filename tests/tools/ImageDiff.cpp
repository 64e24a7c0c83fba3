// Compares two images of the same size channel by channel: prints the largest difference in
// 8-bit steps and fails when it exceeds the allowed one (default 1).
#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Reads the image at path as 8-bit RGBA into rgba and returns false when it cannot be opened or
// read.
bool readBytes(const char* path, int& width, int& height, std::vector<unsigned char>& rgba) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) {
        return false;
    }
    const OIIO::ImageSpec& spec = input->spec();
    width = spec.width;
    height = spec.height;
    // Prefilling with 255 means channels the file lacks stay 255, so an RGB file compares equal to
    // an opaque RGBA one.
    rgba.assign(size_t(width) * height * 4, 255);
    // Only the first four channels are read. The pixel stride of 4 bytes keeps every pixel four
    // bytes wide, whatever the channel count.
    const int channels = spec.nchannels < 4 ? spec.nchannels : 4;
    return input->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, rgba.data(), 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: corvala_image_diff A B [ALLOWED]\n");
        return 2;
    }
    // atoi gives 0 for non-numeric text, which makes the comparison exact.
    const int allowed = argc > 3 ? std::atoi(argv[3]) : 1;
    int wa = 0, ha = 0, wb = 0, hb = 0;
    std::vector<unsigned char> a, b;
    // Returns 2 for unreadable files or mismatched sizes, apart from 1 for a difference over the
    // allowed one.
    if (!readBytes(argv[1], wa, ha, a) || !readBytes(argv[2], wb, hb, b) || wa != wb || ha != hb) {
        std::fprintf(stderr, "corvala_image_diff: cannot compare %s and %s\n", argv[1], argv[2]);
        return 2;
    }
    int worst = 0;
    long differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int difference = std::abs(int(a[i]) - int(b[i]));
        worst = difference > worst ? difference : worst;
        // Counts channel values, not pixels, so one pixel can add up to four.
        differing += difference != 0;
    }
    std::printf("%dx%d: largest difference %d/255, %ld channel values differ\n", wa, ha, worst,
                differing);
    return worst <= allowed ? 0 : 1;
}
