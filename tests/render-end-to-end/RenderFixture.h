// The end-to-end tests' fixture: the reference renderer run as a command in a folder of its
// own, and tiny images written and read back.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/PngChunks.h"

namespace corvala_test {

namespace fs = std::filesystem;

inline std::string binFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return fs::path(std::string(path, length > 0 ? size_t(length) : 0)).parent_path().string();
}

struct Outcome {
    int status;          // the exit status, or -1 if a signal ended it
    std::string errors;  // all it wrote on standard error
    int signal = 0;      // the signal that ended it
    long peakKiB = 0;    // its peak resident memory
};

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;

    const unsigned char* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

class RenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("corvala-render-test-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Runs the renderer under a time limit, so that a hang fails the test, not the suite;
    // prefix is shell text run first (limits: "ulimit -f 8; "). Standard output goes to the
    // null device unless arguments redirect it.
    Outcome render(const std::string& arguments, const std::string& prefix = "") {
        const std::string errors = (folder / "stderr.txt").string();
        const std::string command = prefix + "exec timeout -s KILL 30 '" + binFolder() +
                                    "/corvala-render' " + arguments + " > /dev/null 2> '" + errors +
                                    "'";
        Outcome outcome = run(command);
        std::ifstream file(errors);
        std::stringstream text;
        text << file.rdbuf();
        fs::remove(errors);
        outcome.errors = text.str();
        return outcome;
    }

    // Runs a shell command; its status, or the signal that ended it, and its peak memory
    // (of it and whatever it waited for).
    static Outcome run(const std::string& command) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        if (child < 0 || wait4(child, &status, 0, &usage) != child) {
            return {-1, "cannot run the command", 0, 0};
        }
        Outcome outcome{-1, "", 0, usage.ru_maxrss};
        if (WIFEXITED(status)) {
            outcome.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
        return outcome;
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Reads any image as 8-bit RGBA (opaque where it has no alpha).
    Image read(const std::string& name) {
        Image image;
        const std::vector<float> values = readFloats(name, image.width, image.height);
        image.rgba.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            image.rgba[i] = (unsigned char)std::lround(std::clamp(values[i], 0.0f, 1.0f) * 255);
        }
        return image;
    }

    // Reads any image's codes as floats (0..1 for integer files), RGBA.
    std::vector<float> readFloats(const std::string& name, int& width, int& height) {
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);  // straight alpha, as the file holds it
        auto input = OIIO::ImageInput::open(path(name), &config);
        EXPECT_TRUE(input) << name;
        if (!input) {
            return {};
        }
        const OIIO::ImageSpec& spec = input->spec();
        width = spec.width;
        height = spec.height;
        std::vector<float> values(size_t(width) * height * 4, 1.0f);
        const int channels = std::min(spec.nchannels, 4);
        EXPECT_TRUE(input->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, values.data(), 16))
            << name;
        return values;
    }

    // Writes an image file of any format OpenImageIO writes, from floats or integer codes.
    void writeFile(const std::string& name, int width, int height, int channels,
                   OIIO::TypeDesc type, const void* pixels, OIIO::TypeDesc dataType,
                   const char* colorSpace = nullptr) {
        auto output = OIIO::ImageOutput::create(path(name));
        ASSERT_TRUE(output) << name;
        OIIO::ImageSpec spec(width, height, channels, type);
        if (colorSpace != nullptr) {
            spec.attribute("oiio:ColorSpace", colorSpace);
        }
        if (channels == 4 || channels == 2) {
            spec.attribute("oiio:UnassociatedAlpha", 1);
        }
        ASSERT_TRUE(output->open(path(name), spec)) << output->geterror();
        ASSERT_TRUE(output->write_image(dataType, pixels)) << output->geterror();
        ASSERT_TRUE(output->close());
    }

    // Writes an 8-bit RGB PNG whose pixel (x, y) is set by paint(x, y, rgb); returns the pixels.
    template <class Paint>
    std::vector<unsigned char> writeImage(const std::string& name, int width, int height,
                                          Paint paint) {
        std::vector<unsigned char> pixels(size_t(width) * height * 3);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                paint(x, y, &pixels[(size_t(y) * width + x) * 3]);
            }
        }
        writeFile(name, width, height, 3, OIIO::TypeDesc::UINT8, pixels.data(),
                  OIIO::TypeDesc::UINT8);
        return pixels;
    }

    void writeText(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    std::string readText(const std::string& name) {
        std::ifstream file(path(name), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path folder;
};

// A valid header of an 8-bit RGB PNG of the given size, with no pixel data.
inline std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    const std::string header =
        "IHDR" + bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1a\n" + pngChunk(header) + pngChunk("IDAT") + pngChunk("IEND");
}

inline float srgbToLinear(float encoded) {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

// PSNR in 8-bit sRGB terms of test against reference (both premultiplied RGBA as read, over
// black), over the pixels the reference covers.
inline double psnrOver(const std::vector<float>& reference, const std::vector<float>& test) {
    const auto encode = [](float linear) {
        linear = std::clamp(linear, 0.0f, 1.0f);
        return linear <= 0.0031308f ? linear * 12.92f
                                    : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    };
    double squares = 0.0;
    long count = 0;
    for (size_t i = 0; i + 3 < reference.size() && i + 3 < test.size(); i += 4) {
        if (reference[i + 3] <= 0.0f) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const double d = encode(reference[i + c]) - encode(test[i + c]);
            squares += d * d;
            ++count;
        }
    }
    return 10.0 * std::log10(1.0 / std::max(squares / double(std::max(count, 1L)), 1e-12));
}

inline bool isForwardMarker(const unsigned char* p) {
    return p[0] > 180 && p[1] < 120 && p[2] < 120;
}

}  // namespace corvala_test
