// The image layer's codecs on Linux: PNG images and frames by the renderer itself, every
// other format (and any PNG out of the ordinary) through the image library, whose module is
// loaded only when a file first needs it.
#include <cstring>
#include <mutex>

#include "render/base/Paths.h"
#include "render/base/Platform.h"
#include "render/image/ImageCodecs.h"
#include "render/image/PngReader.h"
#include "render/image/PngWriter.h"

namespace render {

// Each format has three depth slots, with Depth::Default filling the unused ones; the first slot
// is the depth a file gets when none is asked for, so png defaults to 8 bits and exr to half.
const WritableFormat writableFormatTable[] = {
    {"png", {Depth::Eight, Depth::Sixteen, Depth::Default}},
    {"jpg", {Depth::Eight, Depth::Default, Depth::Default}},
    {"tif", {Depth::Eight, Depth::Sixteen, Depth::Float}},
    {"exr", {Depth::Half, Depth::Float, Depth::Default}},
    {"hdr", {Depth::Float, Depth::Default, Depth::Default}},
};
const int writableFormatCount = int(sizeof writableFormatTable / sizeof writableFormatTable[0]);

const char* readableFormats() {
    return "EXR, Radiance HDR, PNG, JPEG or TIFF";
}

const char* writableFormats() {
    return ".png, .jpg, .tif, .exr or .hdr";
}

// The format comes from the file's first 16 bytes, whatever its name says; starts refuses a magic
// longer than what was read, so a 3-byte file cannot match on the zeroed rest of head.
const char* formatByContent(const std::string& path, const std::string& where) {
    unsigned char head[16] = {};
    const size_t got = readHead(path, head, sizeof head);
    const auto starts = [&](const char* magic, size_t length) {
        return got >= length && std::memcmp(head, magic, length) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) {
        return "png";
    }
    if (starts("\xff\xd8\xff", 3)) {
        return "jpeg";
    }
    if (starts("\x76\x2f\x31\x01", 4)) {
        return "openexr";
    }
    if (starts("#?", 2)) {
        return "hdr";
    }
    // Both TIFF byte orders, each with version 42 (classic) or 43 (BigTIFF).
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
        return "tiff";
    }
    throw RenderError(where + "not an image this build reads (" + readableFormats() + ")");
}

namespace {

// Captureless lambdas convert to the plain function pointers ProgramServices holds, and they wrap
// the renderer's constructors and member functions so the module reaches them through this table
// alone; their order must follow the struct's fields.
const ProgramServices programServices{
    [](const std::string& text, std::size_t limit) { return quote(text, limit); },
    readHead,
    [](const std::string& path) { return new ReadOnlyFile(path); },
    [](const ReadOnlyFile& file, void* data, std::size_t size, std::uint64_t offset) {
        return file.readSome(data, size, offset);
    },
    [](ReadOnlyFile* file) { delete file; },
    [] { return new QuietStandardError(); },
    [](QuietStandardError* quiet) { delete quiet; },
    [](const OutputFile& file, void* data, std::size_t size, std::uint64_t offset) {
        return file.readAt(data, size, offset);
    },
    [](OutputFile& file, const void* data, std::size_t size, std::uint64_t offset) {
        return file.writeAt(data, size, offset);
    },
};

const ImageLibrary& imageLibrary() {
    static std::once_flag loading;
    static const ImageLibrary* library = nullptr;
    static std::string failure;
    // The module is loaded at most once, even with several threads decoding; since the lambda
    // returns normally on failure, a failed load is never retried and every later call throws the
    // same kept message.
    std::call_once(loading, [] {
        const std::string path =
            installedFile(std::string("corvala_imageio") + platform::moduleSuffix);
        std::string reason;
        void* module = platform::loadModule(path, reason);
        if (module == nullptr) {
            failure = "cannot load the image library module " + path + " (" + reason + ")";
            return;
        }
        const auto entry = reinterpret_cast<const ImageLibrary* (*)(const ProgramServices*)>(
            platform::moduleExport(module, "corvalaImageLibrary"));
        if (entry == nullptr) {
            failure = path + " does not export \"corvalaImageLibrary\"";
            return;
        }
        // The module keeps this pointer and calls through it afterwards, which a namespace-scope
        // constant outlives.
        library = entry(&programServices);
    });
    if (library == nullptr) {
        throw RenderError(failure);
    }
    return *library;
}

}  // namespace

void decodeImage(const std::string& path, long long pixelBudget, Image& image,
                 const DecodeListener& listener) {
    const char* format = formatByContent(path, quote(path) + ": ");
    // A PNG goes to the renderer's own reader first; only when decodePlainPng returns false is the
    // library loaded, and it is handed the sniffed format.
    if (std::strcmp(format, "png") == 0 && decodePlainPng(path, pixelBudget, image, listener)) {
        return;
    }
    imageLibrary().decode(path, format, pixelBudget, image, listener);
}

std::unique_ptr<RowWriter> openRowWriter(OutputFile& file, const std::string& extension,
                                         const ImageLayout& layout) {
    // PNG output never loads the module; any other extension does, and a module that cannot load
    // surfaces here as RenderError.
    if (extension == "png") {
        return openPngWriter(file, layout);
    }
    return imageLibrary().openWriter(file, extension, layout);
}

}  // namespace render
