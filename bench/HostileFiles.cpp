// Writes the files of the hostile-file benchmark (bench/files.sh) into a folder: real-world
// layouts, broken files and resource hogs, each as large as the case needs.
#include <OpenImageIO/imageio.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/PngChunks.h"

namespace {

// Set once in main before any file is written. Every helper builds its paths from it.
std::string folder;

std::string at(const std::string& name) {
    return folder + "/" + name;
}

// Gives the same bytes on every run. The 64-bit product is shifted right by 24, and the cast to
// unsigned char keeps bits 24–31.
unsigned char noise(std::uint64_t i) {
    return (unsigned char)((i * 2654435761u) >> 24);
}

// An image through the image library: tiled (and mip-mapped) if asked.
void writeImage(const std::string& name, int width, int height, int channels, OIIO::TypeDesc type,
                int tile, bool mipmapped, const char* compression) {
    // Every sample is noise scaled to [0, 1] and handed to the library as float. The library
    // converts it to the file's type.
    std::vector<float> pixels(size_t(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = float(noise(i)) / 255.0f;
    }
    auto output = OIIO::ImageOutput::create(at(name));
    OIIO::ImageSpec spec(width, height, channels, type);
    // A tile size of 0 gives a scanline file, as the small and channel-heavy images use.
    spec.tile_width = spec.tile_height = tile;
    if (mipmapped) {
        spec.attribute("textureformat", "Plain Texture");
    }
    if (compression != nullptr) {
        spec.attribute("compression", compression);
    }
    output->open(at(name), spec);
    output->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
    // Each level halves both sides until one drops below 1. For example, 4096×2048 runs down to
    // 2×1. Every level is written from the start of the full-size buffer, which is always big
    // enough.
    for (int w = width / 2, h = height / 2; mipmapped && w >= 1 && h >= 1; w /= 2, h /= 2) {
        OIIO::ImageSpec level(w, h, channels, type);
        level.tile_width = level.tile_height = tile;
        output->open(at(name), level, OIIO::ImageOutput::AppendMIPLevel);
        output->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
    }
    output->close();
}

// A grey TIFF in strips of about a megabyte, straight through the TIFF library (the image
// library writes a tall one a row at a time).
void writeGreyTiff(const std::string& name, std::uint32_t width, std::uint32_t height) {
    // The "8" in the mode asks the TIFF library for BigTIFF.
    TIFF* tiff = TIFFOpen(at(name).c_str(), "w8");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // For example, 16384 columns give 64 rows per strip, which is 1 MiB. A width of 2 gives 524288
    // rows. The floor of 1 covers widths over 1 MiB.
    const std::uint32_t rowsPerStrip = std::max<std::uint32_t>(1, (1u << 20) / width);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<unsigned char> strip(size_t(width) * rowsPerStrip);
    // The test is done in 64 bits so that s × rowsPerStrip cannot wrap. Both callers divide evenly
    // into 256 strips.
    for (std::uint32_t s = 0; std::uint64_t(s) * rowsPerStrip < height; ++s) {
        const std::uint32_t rows = std::min(rowsPerStrip, height - s * rowsPerStrip);
        for (size_t i = 0; i < size_t(width) * rows; ++i) {
            // The 977 × s offset gives each strip different bytes, where i alone would repeat
            // them.
            strip[i] = noise(i + s * 977u);
        }
        TIFFWriteEncodedStrip(tiff, s, strip.data(), tmsize_t(width) * rows);
    }
    TIFFClose(tiff);
}

std::string readAll(const std::string& name) {
    std::ifstream file(at(name), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void writeAll(const std::string& name, const std::string& bytes) {
    std::ofstream(at(name), std::ios::binary) << bytes;
}

// A PNG placed at (0, y) on its page.
void writePlacedPng(const std::string& name, const std::string& png, std::int32_t y) {
    writeAll(name, corvala_test::pngPlacedAt(png, 0, y));
}

// frexp gives a mantissa in [0.5, 1), so the largest channel lands in [128, 256). For example,
// r=0.5 gives a scale of 256, byte 128 and exponent byte 128. The 1e-30 floor keeps black from
// dividing by zero.
std::string rgbe(float r, float g, float b) {
    const float largest = std::max({r, g, b, 1e-30f});
    int exponent = 0;
    const float scale = std::frexp(largest, &exponent) * 256.0f / largest;
    return {char(int(r * scale)), char(int(g * scale)), char(int(b * scale)), char(exponent + 128)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvala_hostile_files FOLDER\n");
        return 2;
    }
    folder = argv[1];
    std::filesystem::create_directories(folder);
    writeImage("tiled.exr", 4096, 2048, 3, OIIO::TypeDesc::HALF, 64, true, nullptr);
    writeImage("tiled.tif", 4096, 2048, 3, OIIO::TypeDesc::UINT8, 64, false, "zip");
    writeImage("small.tif", 256, 128, 3, OIIO::TypeDesc::UINT8, 0, false, nullptr);
    writeImage("small.png", 256, 128, 3, OIIO::TypeDesc::UINT8, 0, false, nullptr);
    writeImage("channels.tif", 2048, 1024, 1000, OIIO::TypeDesc::UINT8, 0, false, "zip");
    writeGreyTiff("tall.tif", 2, 134217728);
    writeGreyTiff("square.tif", 16384, 16384);
    // small.png must already exist, so it has to be written first. It is the source of all three
    // placed PNGs.
    const std::string png = readAll("small.png");
    writePlacedPng("placed-last.png", png, INT_MAX);
    // Starting at INT_MAX − 16, the image's 128 rows run well past 2^31 − 1.
    writePlacedPng("placed-near.png", png, INT_MAX - 16);
    writePlacedPng("placed-inside.png", png, INT_MAX - 255);  // its last row inside 2^31
    for (const bool tiles : {false, true}) {
        const std::string name = tiles ? "placed-tiles.tif" : "placed-strips.tif";
        auto output = OIIO::ImageOutput::create(at(name));
        OIIO::ImageSpec spec(256, 128, 3, OIIO::TypeDesc::UINT8);
        // This is the same start row as placed-inside.png, so the last of the 128 rows stays below
        // 2^31.
        spec.y = INT_MAX - 255;
        spec.tile_width = spec.tile_height = tiles ? 64 : 0;
        const std::vector<unsigned char> grey(size_t(256) * 128 * 3, 100);
        output->open(at(name), spec);
        output->write_image(OIIO::TypeDesc::UINT8, grey.data());
        output->close();
    }
    // A 58-byte PNG whose header claims 2^28 16-bit RGBA pixels, with a 1-byte stream.
    using corvala_test::bigEndian, corvala_test::pngChunk;
    // The IHDR bytes hold width 2^28 and height 1, then bit depth 16 and colour type 6 (RGBA). At
    // 8 bytes a pixel, that one row claims 2^31 bytes.
    writeAll("claim.png", "\x89PNG\r\n\x1a\n" +
                              pngChunk("IHDR" + bigEndian(1u << 28) + bigEndian(1) +
                                       std::string("\x10\x06\x00\x00\x00", 5)) +
                              pngChunk("IDAT\x78") + pngChunk("IEND"));
    // A Radiance file whose rows run from the bottom up.
    std::string rows;
    // Rows go out from y=255 down to 0 to match the "+Y" order in the header. No run-length
    // encoding is used, so each pixel is four flat bytes.
    for (int y = 255; y >= 0; --y) {
        for (int x = 0; x < 512; ++x) {
            rows += rgbe(x / 512.0f, y / 256.0f, 0.2f);
        }
    }
    writeAll("bottom-up.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 256 +X 512\n" + rows);
    // A deflate tile with damage in it.
    std::string tiled = readAll("tiled.tif");
    // The mask 0x5a is not zero, so every one of the 64 bytes in the middle of the file changes.
    for (size_t i = tiled.size() / 2; i < tiled.size() / 2 + 64; ++i) {
        tiled[i] = char(tiled[i] ^ 0x5a);
    }
    writeAll("damaged.tif", tiled);
    // A progressive JPEG that repeats its last scan 10,000 times.
    writeImage("progressive.jpg", 512, 256, 3, OIIO::TypeDesc::UINT8, 0, false, nullptr);
    {
        // This rewrites progressive.jpg as a progressive JPEG of noise, replacing the file written
        // just above.
        auto output = OIIO::ImageOutput::create(at("progressive.jpg"));
        OIIO::ImageSpec spec(512, 256, 3, OIIO::TypeDesc::UINT8);
        spec.attribute("jpeg:progressive", 1);
        std::vector<unsigned char> pixels(size_t(512) * 256 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = noise(i);
        }
        output->open(at("progressive.jpg"), spec);
        output->write_image(OIIO::TypeDesc::UINT8, pixels.data());
        output->close();
    }
    const std::string jpeg = readAll("progressive.jpg");
    // The last scan runs from its final start-of-scan marker up to the end-of-image marker.
    // Everything before the end marker is kept.
    const size_t lastScan = jpeg.rfind("\xff\xda"), end = jpeg.rfind("\xff\xd9");
    std::string rescanned = jpeg.substr(0, end);
    for (int i = 0; i < 10000; ++i) {
        rescanned += jpeg.substr(lastScan, end - lastScan);
    }
    // One end-of-image marker closes the 10,000 copied scans.
    writeAll("rescanned.jpg", rescanned + "\xff\xd9");
    return 0;
}
