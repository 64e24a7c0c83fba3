#include <cstring>
#include <mutex>

#include "render/base/Error.h"
#include "render/base/Paths.h"
#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"
#include "render/image/ImageFiles.h"
#include "render/video/VideoCodecs.h"

namespace render {

bool isVideoFile(const std::string& path) {
    unsigned char head[256] = {};
    size_t got = 0;
    try {
        got = readHead(path, head, sizeof head);
    } catch (const RenderError&) {
        return false;  // as an image, it gets the refusal every unreadable source gets
    }
    const auto at = [&](size_t offset, const char* magic, size_t length) {
        return got >= offset + length && std::memcmp(head + offset, magic, length) == 0;
    };
    // ISO media (MP4, MOV, and the cameras' own names for them): a box type at 4.
    for (const char* box : {"ftyp", "moov", "mdat", "wide", "free", "skip"}) {
        if (at(4, box, 4)) {
            return true;
        }
    }
    // A transport stream: sync bytes 188 apart.
    if (got > 188 && head[0] == 0x47 && head[188] == 0x47) {
        return true;
    }
    return at(0, "\x1a\x45\xdf\xa3", 4)               // Matroska, WebM
           || (at(0, "RIFF", 4) && at(8, "AVI ", 4))  // AVI
           || at(0, "nut/multimedia container", 24)   // NUT
           || at(0, "YUV4MPEG2 ", 10)                 // YUV4MPEG
           || at(0, "\x00\x00\x01\xba", 4);           // MPEG program stream
}

#if defined(_WIN32)

std::unique_ptr<VideoReader> openVideo(const std::string& path, long long, int) {
    throw RenderError(quote(path) + ": this build reads no video (the Linux build does)");
}

#else

namespace {

const VideoLibrary& videoLibrary() {
    static std::once_flag loading;
    static const VideoLibrary* library = nullptr;
    static std::string failure;
    std::call_once(loading, [] {
        const std::string path =
            installedFile(std::string("corvala_video") + platform::moduleSuffix);
        std::string reason;
        void* module = platform::loadModule(path, reason);
        if (module == nullptr) {
            failure = "cannot load the video module " + path + " (" + reason + ")";
            return;
        }
        const auto entry = reinterpret_cast<const VideoLibrary* (*)()>(
            platform::moduleExport(module, "corvalaVideoLibrary"));
        if (entry == nullptr) {
            failure = path + " does not export \"corvalaVideoLibrary\"";
            return;
        }
        library = entry();
    });
    if (library == nullptr) {
        throw RenderError(failure);
    }
    return *library;
}

// A reader whose refusals name the file, as every message about a file does.
class NamedVideo final : public VideoReader {
  public:
    NamedVideo(const std::string& path, long long pixelBudget, int threads)
        : lead_(quote(path) + ": ") {
        named([&] { reader_ = videoLibrary().open(path, pixelBudget, threads); });
    }
    const VideoFacts& facts() const override { return reader_->facts(); }
    void read(long long index, Image& image) override {
        named([&] { reader_->read(index, image); });
        readCodesAsSrgb(image);
    }

  private:
    template <class Work>
    void named(const Work& work) {
        try {
            work();
        } catch (const OverPixelBudget& error) {
            throw OverPixelBudget(lead_ + error.what());
        } catch (const RenderError& error) {
            throw RenderError(lead_ + error.what());
        }
    }

    std::string lead_;
    std::unique_ptr<VideoReader> reader_;
};

}  // namespace

std::unique_ptr<VideoReader> openVideo(const std::string& path, long long pixelBudget,
                                       int threads) {
    return std::make_unique<NamedVideo>(path, pixelBudget, threads);
}

#endif

}  // namespace render
