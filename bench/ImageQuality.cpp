// Picture-quality measures for the aliasing benchmark:
//   corvala_image_quality grid WIDTH HEIGHT PERIOD OUT
//       a white panorama with black one-pixel lines every PERIOD pixels both ways;
//   corvala_image_quality psnr REFERENCE FACTOR TEST [BEST_ORIENTATION]
//       the PSNR of TEST against REFERENCE box-filtered FACTOR times smaller in linear light.
//       Both are taken over black, in 8-bit sRGB terms, over the pixels the reference covers.
//       With BEST_ORIENTATION, TEST is also tried mirrored and turned by quarter turns (for a
//       renderer whose fisheye is laid out another way) and the best is reported.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;  // linear light, premultiplied, over nothing
};

float srgbToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
float linearToSrgb(float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

bool read(const char* path, Image& image) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);  // straight alpha, as integer files hold it
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        return false;
    }
    const OIIO::ImageSpec& spec = input->spec();
    image.width = spec.width;
    image.height = spec.height;
    const int channels = std::min(spec.nchannels, 4);
    image.rgba.assign(size_t(image.width) * image.height * 4, 1.0f);
    if (!input->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, image.rgba.data(),
                           4 * sizeof(float))) {
        return false;
    }
    const bool integer = !spec.format.is_floating_point();
    const bool straight = integer || spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        float* p = &image.rgba[i];
        if (channels < 3) {
            p[1] = p[2] = p[0];
        }
        for (int c = 0; c < 3; ++c) {
            p[c] = integer ? srgbToLinear(p[c]) : p[c];
            p[c] *= straight && channels == 4 ? p[3] : 1.0f;
        }
    }
    return true;
}

Image boxDown(const Image& in, int factor) {
    Image out;
    out.width = in.width / factor;
    out.height = in.height / factor;
    out.rgba.assign(size_t(out.width) * out.height * 4, 0.0f);
    const float share = 1.0f / float(factor * factor);
    for (int y = 0; y < out.height * factor; ++y) {
        for (int x = 0; x < out.width * factor; ++x) {
            const float* p = &in.rgba[(size_t(y) * in.width + x) * 4];
            float* q = &out.rgba[(size_t(y / factor) * out.width + x / factor) * 4];
            for (int c = 0; c < 4; ++c) {
                q[c] += p[c] * share;
            }
        }
    }
    return out;
}

// The test image's pixel for reference pixel (x, y), in one of eight orientations.
const float* oriented(const Image& test, int x, int y, int orientation) {
    const int n = test.width - 1;
    if (orientation & 4) {
        x = n - x;
    }
    for (int turn = 0; turn < (orientation & 3); ++turn) {
        const int t = x;
        x = n - y;
        y = t;
    }
    return &test.rgba[(size_t(y) * test.width + x) * 4];
}

double psnr(const Image& reference, const Image& test, int orientation) {
    double squares = 0.0;
    long count = 0;
    for (int y = 0; y < reference.height; ++y) {
        for (int x = 0; x < reference.width; ++x) {
            const float* r = &reference.rgba[(size_t(y) * reference.width + x) * 4];
            if (!(r[3] > 0.0f)) {
                continue;
            }
            const float* t = oriented(test, x, y, orientation);
            for (int c = 0; c < 3; ++c) {
                const double d = linearToSrgb(r[c]) - linearToSrgb(t[c]);
                squares += d * d;
            }
            count += 3;
        }
    }
    return count == 0 ? 0.0 : 10.0 * std::log10(1.0 / std::max(squares / count, 1e-12));
}

int grid(int width, int height, int period, const char* path) {
    std::vector<unsigned char> rgb(size_t(width) * height * 3, 255);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (x % period == 0 || y % period == 0) {
                std::fill_n(&rgb[(size_t(y) * width + x) * 3], 3, 0);
            }
        }
    }
    auto output = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::UINT8);
    if (!output || !output->open(path, spec) ||
        !output->write_image(OIIO::TypeDesc::UINT8, rgb.data()) || !output->close()) {
        std::fprintf(stderr, "corvala_image_quality: cannot write %s\n", path);
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "grid" && argc == 6) {
        return grid(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (command == "psnr" && (argc == 5 || argc == 6)) {
        Image reference, test;
        const int factor = std::atoi(argv[3]);
        if (factor < 1 || !read(argv[2], reference) || !read(argv[4], test)) {
            std::fprintf(stderr, "corvala_image_quality: cannot read the images\n");
            return 2;
        }
        reference = boxDown(reference, factor);
        if (reference.width != test.width || reference.height != test.height) {
            std::fprintf(stderr, "corvala_image_quality: sizes differ\n");
            return 2;
        }
        double best = psnr(reference, test, 0);
        const int orientations = argc == 6 && reference.width == reference.height ? 8 : 1;
        for (int o = 1; o < orientations; ++o) {
            best = std::max(best, psnr(reference, test, o));
        }
        std::printf("%.1f\n", best);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: corvala_image_quality grid WIDTH HEIGHT PERIOD OUT\n"
                 "       corvala_image_quality psnr REFERENCE FACTOR TEST [BEST_ORIENTATION]\n");
    return 2;
}
