/*
 * Decides whether a path is a video by its first bytes, and checks a codec, container, depth and
 * frame size against fixed tables before anything is written. Reading, encoding, frame counting,
 * chunk joining, sound and camera turns go to a video module loaded once at run time; on Windows
 * they refuse or report nothing. Outputs reach the module as VideoFileAccess callbacks over an
 * OutputFile, or over standard output written in order, and a file is committed only after the
 * module's work succeeds. VideoWriter fills one frame buffer, swaps it with a second and encodes
 * that on a pool task, waiting for the previous task first, so each writer has at most one encode
 * running.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "render/base/Error.h"
#include "render/base/Paths.h"
#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"
#include "render/image/ImageFiles.h"
#include "render/video/VideoCodecs.h"

namespace render {

// True only for a regular file whose first bytes match one of the signatures below; a file that
// cannot be read is answered false rather than refused here.
bool isVideoFile(const std::string& path) {
    // (Only a regular file is looked into: a pipe's or a device's reading could wait forever,
    // and the image path refuses them in one line.)
    if (platform::kindOf(path) != platform::FileKind::Regular) {
        return false;
    }
    // Zero-filled, and 256 bytes reach the farthest byte tested, the transport stream's second
    // sync byte at 188.
    unsigned char head[256] = {};
    size_t got = 0;
    try {
        // A short file gives got below 256, and every test below checks got before it looks at a
        // byte.
        got = readHead(path, head, sizeof head);
    } catch (const RenderError&) {
        return false;  // as an image, it gets the refusal every unreadable source gets
    }
    // True only when the head holds all length bytes at offset and they match; a 6-byte file fails
    // every 4-byte test at offset 4, which needs 8.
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

// An exact, case-sensitive match on the extension without its dot; any other extension gives an
// empty string.
const char* videoContainerDefaultCodec(const std::string& extension) {
    if (extension == "mp4") {
        return "h264";
    }
    if (extension == "mov") {
        return "prores";
    }
    if (extension == "mkv") {
        return "ffv1";
    }
    if (extension == "nut" || extension == "y4m") {
        return "rawvideo";  // for a pipe
    }
    return "";
}

namespace {

// What each codec offers: the containers that take it, its depths (the first its default).
struct VideoCodec {
    const char* name;
    // Extensions without dots, separated by single spaces; checkVideoOutput pads and splits this
    // on spaces.
    const char* containers;
    // The second depth is 0 when the codec has only one.
    int depths[2];
};
// The table's order is the order of the names in the "not one of" message.
constexpr VideoCodec videoCodecs[] = {
    {"h264", "mp4 mov mkv nut", {8, 0}},
    {"hevc", "mp4 mov mkv nut", {8, 10}},
    {"prores", "mov mkv", {10, 0}},
    {"hap", "mov", {8, 0}},
    {"hapq", "mov", {8, 0}},
    {"ffv1", "mkv nut", {8, 16}},
    {"rawvideo", "nut y4m", {8, 16}},
};

// The levels of H.264 (largest frame in 16x16 macroblocks) and H.265 (in luma samples), from
// 5.2 up: the largest a level holds, and its name.
struct Level {
    const char* name;
    // Compared against ceil(width/16) * ceil(height/16); h265Samples against width * height.
    double h264Macroblocks;
    double h265Samples;
};
// checkVideoOutput uses levels[0] as 5.2 and levels[1] as 6.2, so the order matters.
constexpr Level levels[] = {
    {"5.2", 36864, 8912896},
    {"6.2", 139264, 35651584},
};

}  // namespace

// An unknown codec gets 8 bits.
int defaultVideoDepth(const std::string& codec) {
    for (const VideoCodec& known : videoCodecs) {
        if (codec == known.name) {
            return known.depths[0];
        }
    }
    return 8;
}

// Throws on the first refusal in this order: codec, container, depth, HAP sides, even size, level.
// Returns a note when H.264 or H.265 needs level 6, and an empty string otherwise.
std::string checkVideoOutput(const VideoOutput& output, int width, int height) {
    const VideoCodec* codec = nullptr;
    std::string names;
    for (const VideoCodec& known : videoCodecs) {
        // Every name is gathered, even after a match, for the message on an unknown codec.
        names += std::string(names.empty() ? "" : ", ") + known.name;
        if (output.codec == known.name) {
            codec = &known;
        }
    }
    if (codec == nullptr) {
        throw RenderError("--codec: " + quote(output.codec) + " is not one of " + names);
    }
    // Padding with spaces makes the search match whole words only, so a container "mp" is not
    // found inside "mp4".
    const std::string containers = std::string(" ") + codec->containers + " ";
    if (containers.find(" " + output.container + " ") == std::string::npos) {
        std::string where;
        // For prores, " mov mkv " (size 9): at 1, end 4 gives ".mov"; at 5, end 8, and end + 1 is
        // the size, so " or .mkv" follows, giving ".mov or .mkv".
        for (size_t at = 1; at < containers.size() - 1;) {
            const size_t end = containers.find(' ', at);
            where += std::string(where.empty()                  ? ""
                                 : end + 1 == containers.size() ? " or "
                                                                : ", ") +
                     "." + containers.substr(at, end - at);
            at = end + 1;
        }
        throw RenderError("--codec: a ." + output.container + " file does not take " +
                          output.codec + " (it goes in " + where + ")");
    }
    // hevc takes 8 or 10 bits; prores takes 10 only, and its message names just 10.
    if (output.depth != codec->depths[0] && output.depth != codec->depths[1]) {
        std::string offered = std::to_string(codec->depths[0]);
        if (codec->depths[1] != 0) {
            offered += " or " + std::to_string(codec->depths[1]);
        }
        throw RenderError("--depth: " + output.codec + " is written in " + offered + " bits");
    }
    // Checked before the H.264/H.265 return, so HAP sizes are tested too.
    if ((output.codec == "hap" || output.codec == "hapq") && (width % 4 != 0 || height % 4 != 0)) {
        throw RenderError("--size: HAP frames are a multiple of 4 pixels on each side");
    }
    if (output.codec != "h264" && output.codec != "hevc") {
        return "";
    }
    const bool h264 = output.codec == "h264";
    // (4:2:0: even sizes only.)
    if (width % 2 != 0 || height % 2 != 0) {
        throw RenderError("--size: " + output.codec + " frames have an even size");
    }
    // For H.264 this counts macroblocks: 1920x1080 is 120 * ceil(67.5) = 120 * 68 = 8160.
    const double size =
        h264 ? std::ceil(width / 16.0) * std::ceil(height / 16.0) : double(width) * double(height);
    const auto holds = [&](const Level& level) {
        const double largest = h264 ? level.h264Macroblocks : level.h265Samples;
        // A side may be at most the square root of eight times the largest frame.
        const double side = std::sqrt(8.0 * largest);
        const double across = h264 ? std::ceil(width / 16.0) : double(width);
        const double down = h264 ? std::ceil(height / 16.0) : double(height);
        // 7680x4320 in H.264 is 480 * 270 = 129600 macroblocks: past 5.2's 36864, but within 6.2's
        // 139264 and its side of about 1055, so it gets the level 6 note.
        return size <= largest && across <= side && down <= side;
    };
    // 6.2 is tested first, so a frame too large for any level is refused before the note is
    // considered.
    if (!holds(levels[1])) {
        throw RenderError("--size: " + std::to_string(width) + "x" + std::to_string(height) +
                          " is past " + (h264 ? "H.264" : "H.265") +
                          "'s largest level, 6.2 (write frames instead: --out NAME.png)");
    }
    if (!holds(levels[0])) {
        return std::string(h264 ? "H.264" : "H.265") + " level 6";
    }
    return "";
}

#if defined(_WIN32)

// Without the module, opening and writing video throw, countFrames answers -1, and soundChannels
// answers 0, so writeVideoSound reports that the source has no sound.
std::unique_ptr<VideoReader> openVideo(const VideoOpening& opening) {
    throw RenderError(quote(opening.path) + ": this build reads no video (the Linux build does)");
}

namespace {
std::unique_ptr<VideoEncoder> openEncoder(const VideoFileAccess&, const VideoOutput&, int, int,
                                          int) {
    throw RenderError("this build writes no video (the Linux build does)");
}
long long countFrames(const std::string&) {
    return -1;
}
void joinChunks(const std::vector<std::string>&, const VideoFileAccess&, const std::string&) {
    throw RenderError("this build writes no video (the Linux build does)");
}
int soundChannels(const std::string&) {
    return 0;
}
void writeSound(const std::string&, double, double, const std::vector<VideoFileAccess>&) {
    throw RenderError("this build writes no sound (the Linux build does)");
}
std::vector<CameraTurnSample> cameraTurns(const std::string& path, const std::vector<double>&) {
    throw RenderError(quote(path) + ": this build reads no video (the Linux build does)");
}
}  // namespace

#else

namespace {

// call_once loads the module on the first call only; a load failure is kept, and every later call
// throws the same message without trying again.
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
        // The pointer comes from the module and is kept for the rest of the process.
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
    explicit NamedVideo(const VideoOpening& opening)
        : lead_(opening.path == "-" ? "standard input: " : quote(opening.path) + ": ") {
        // Refusals while opening get the file's name too.
        named([&] { reader_ = videoLibrary().open(opening); });
    }
    const VideoFacts& facts() const override { return reader_->facts(); }
    double secondsAt(long long index) const override { return reader_->secondsAt(index); }
    bool read(long long index, Image& image) override {
        bool read = false;
        named([&] { read = reader_->read(index, image); });
        if (read) {
            // Only a frame that was really read is converted.
            readCodesAsSrgb(image);
        }
        return read;
    }

  private:
    // Rethrows a refusal with the file's name in front; OverPixelBudget is caught first so the
    // rethrow keeps its own type.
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

std::unique_ptr<VideoReader> openVideo(const VideoOpening& opening) {
    return std::make_unique<NamedVideo>(opening);
}

namespace {
std::unique_ptr<VideoEncoder> openEncoder(const VideoFileAccess& file, const VideoOutput& output,
                                          int width, int height, int threads) {
    return videoLibrary().openEncoder(file, output, width, height, threads);
}
long long countFrames(const std::string& path) {
    return videoLibrary().countFrames(path);
}
void joinChunks(const std::vector<std::string>& chunks, const VideoFileAccess& file,
                const std::string& container) {
    videoLibrary().join(chunks, file, container);
}
int soundChannels(const std::string& path) {
    return videoLibrary().soundChannels(path);
}
void writeSound(const std::string& path, double start, double end,
                const std::vector<VideoFileAccess>& files) {
    videoLibrary().writeSound(path, start, end, files);
}
std::vector<CameraTurnSample> cameraTurns(const std::string& path,
                                          const std::vector<double>& frameTimes) {
    return videoLibrary().cameraTurns(path, frameTimes);
}
}  // namespace

#endif

namespace {

// The OutputFile must outlive the returned access, which holds only its address; the module may
// write and read back at any offset.
VideoFileAccess accessTo(OutputFile& file) {
    return {&file,
            [](void* to, const void* data, std::size_t size, std::uint64_t offset) {
                return static_cast<OutputFile*>(to)->writeAt(data, size, offset);
            },
            [](void* from, void* data, std::size_t size, std::uint64_t offset) {
                return static_cast<const OutputFile*>(from)->readAt(data, size, offset);
            }};
}

}  // namespace

// "talk.wav" with channel 2 gives "talk_2.wav".
std::string soundChannelName(const std::string& out, int channel) {
    const size_t dot = extensionDot(out);
    return out.substr(0, dot) + "_" + std::to_string(channel) + out.substr(dot);
}

// Returns how many files were written: one for the whole sound, or one per channel when split.
// None is committed unless writeSound succeeds.
int writeVideoSound(const std::string& path, double start, double end, const std::string& out,
                    bool split) {
    const int channels = soundChannels(path);
    if (channels <= 0) {
        throw RenderError("--out-audio: " + quote(path) + " has no sound");
    }
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<VideoFileAccess> access;
    // A stereo source with split makes files for channels 1 and 2.
    for (int c = 1; c <= (split ? channels : 1); ++c) {
        files.push_back(std::make_unique<OutputFile>(split ? soundChannelName(out, c) : out));
        access.push_back(accessTo(*files.back()));
    }
    try {
        writeSound(path, start, end, access);
    } catch (const RenderError& error) {
        throw RenderError("--out-audio: " + quote(path) + ": " + error.what());
    }
    for (auto& file : files) {
        file->commit();
    }
    return int(files.size());
}

std::vector<CameraTurnSample> readCameraTurns(const std::string& path,
                                              const std::vector<double>& frameTimes) {
    try {
        return cameraTurns(path, frameTimes);
    } catch (const RenderError& error) {
        throw RenderError(quote(path) + ": " + error.what());
    }
}

// -1 for anything isVideoFile refuses, without asking the module.
long long countVideoFrames(const std::string& path) {
    return isVideoFile(path) ? countFrames(path) : -1;
}

// "out.mp4" with frames 1 to 240 gives "out.0001-0240.mp4"; %04d pads to four digits, and larger
// numbers take more.
std::string videoChunkName(const std::string& path, int first, int last) {
    const size_t dot = extensionDot(path);
    char range[40];
    std::snprintf(range, sizeof range, ".%04d-%04d", first, last);
    return path.substr(0, dot) + range + path.substr(dot);
}

// Chunks must follow one another from first to last with no gap or overrun, and each must hold
// exactly the frames its name gives; returns how many were joined.
int joinVideoChunks(const std::string& path, const std::string& container, int first, int last) {
    // The chunk files beside the output, by the frames their names give.
    namespace fs = std::filesystem;
    const fs::path whole(path);
    const fs::path folder = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
    const std::string stem = whole.stem().string() + ".";
    const std::string extension = whole.extension().string();
    std::map<int, std::pair<int, std::string>> chunks;  // first frame: last frame, name
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        int from = 0, to = 0;
        char tail[2] = {};
        // Rebuilding the name from the parsed numbers must give the same name back, which rejects
        // unpadded numbers such as "out.1-240.mp4" and anything else added to the name.
        if (name.size() > stem.size() + extension.size() && name.rfind(stem, 0) == 0 &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
            std::sscanf(name.c_str() + stem.size(), "%d-%d%1s", &from, &to, tail) >= 2 &&
            videoChunkName(whole.filename().string(), from, to) == name) {
            // Two chunks starting at the same frame keep whichever the listing gives last; a name
            // gets its folder only when the output path has one.
            chunks[from] = {to, whole.has_parent_path() ? (folder / name).string() : name};
        }
    }
    if (error) {
        throw RenderError("--join: cannot list " + quote(folder.string()) + " (" + error.message() +
                          ")");
    }
    std::vector<std::string> files;
    // Each chunk moves next to its last frame plus one: with frames 1 to 240, chunks 0001-0120 and
    // 0121-0240 give two files.
    for (int next = first; next <= last;) {
        const auto chunk = chunks.find(next);
        // A chunk that ends past last is refused as if missing.
        if (chunk == chunks.end() || chunk->second.first > last) {
            throw RenderError("--join: no chunk file starts at frame " + std::to_string(next) +
                              " (" + quote(videoChunkName(path, next, last)) + " or a part of it)");
        }
        const auto& [to, name] = chunk->second;
        const long long frames = countVideoFrames(name);
        // Chunk 0001-0120 must hold 120 frames; a negative count means the module could not read
        // it as a whole video.
        if (frames != to - next + 1) {
            throw RenderError("--join: " + quote(name) + " is broken (" +
                              (frames < 0 ? std::string("not a whole video")
                                          : "it holds " + std::to_string(frames) + " of its " +
                                                std::to_string(to - next + 1) + " frames") +
                              "): render that chunk again");
        }
        files.push_back(name);
        next = to + 1;
    }
    // The output is opened only after every chunk has passed.
    OutputFile file(path);
    try {
        joinChunks(files, accessTo(file), container);
    } catch (const RenderError& failure) {
        throw RenderError("--join: " + std::string(failure.what()));
    }
    file.commit();
    return int(files.size());
}

namespace {

// Standard output as a video's file: written in order only (a pipe cannot be sought), never
// read back.
struct StandardOutput {
    // Bytes written so far; a write at any other offset fails, since a pipe cannot seek.
    std::uint64_t position = 0;
};
// One position is shared by every writer to standard output.
StandardOutput standardOutput;

VideoFileAccess accessToStandardOutput() {
    return {&standardOutput,
            [](void* to, const void* data, std::size_t size, std::uint64_t offset) {
                auto& out = *static_cast<StandardOutput*>(to);
                // Returning false tells the module the write failed.
                if (offset != out.position || std::fwrite(data, 1, size, stdout) != size) {
                    return false;
                }
                out.position += size;
                return true;
            },
            [](void*, void*, std::size_t, std::uint64_t) { return std::size_t(0); }};
}

}  // namespace

// A path of "-" writes to standard output. frame_ holds one frame of three samples a pixel, two
// bytes each above 8 bits: 1920x1080 at 10 bits is 12,441,600 bytes. encoding_ is the same size
// and is the buffer the encode task reads.
VideoWriter::VideoWriter(const std::string& path, const VideoOutput& output, int width, int height,
                         int threads, ThreadPool& pool)
    : file_(path == "-" ? nullptr : std::make_unique<OutputFile>(path)),
      pool_(pool),
      width_(width),
      height_(height),
      sixteen_(output.depth > 8),
      frame_(size_t(width) * size_t(height) * 3 * (output.depth > 8 ? 2 : 1)),
      encoding_(frame_.size()) {
    try {
        encoder_ = openEncoder(file_ ? accessTo(*file_) : accessToStandardOutput(), output, width,
                               height, threads);
    } catch (const RenderError& error) {
        throw RenderError(where() + error.what());
    }
}

// Waiting here keeps a running task from using encoding_ or encoder_ after they are gone.
VideoWriter::~VideoWriter() {
    try {
        awaitEncoding();
    } catch (...) {
        // the run is already failing: what stopped it is what it reports
    }
}

void VideoWriter::awaitEncoding() {
    if (encoded_) {
        // Moved out first, so encoded_ is empty even if the wait throws, and a later call does not
        // wait again.
        const std::shared_ptr<ThreadPool::Task> encoded = std::move(encoded_);
        try {
            encoded->wait();
        } catch (const RenderError& error) {
            throw RenderError(where() + error.what());
        }
    }
}

size_t VideoWriter::bytesPerRow() const {
    return size_t(width_) * 3 * (sixteen_ ? 2 : 1);
}

void VideoWriter::convert(const float* rgba, int rows, void* out) const {
    toCodes(rgba, size_t(width_) * size_t(rows), sixteen_, false, out);
}

// The caller must give rows of bytesPerRow bytes each, as convert makes them, and no more than the
// rest of the frame holds; nothing here checks that.
void VideoWriter::write(const void* rows, int count) {
    const size_t bytes = bytesPerRow() * size_t(count);
    std::memcpy(frame_.data() + filled_, rows, bytes);
    filled_ += bytes;
    if (filled_ == frame_.size()) {
        filled_ = 0;
        // The previous task still reads encoding_, so it must finish before the swap hands that
        // buffer back to be filled.
        awaitEncoding();
        frame_.swap(encoding_);
        encoded_ = pool_.submit([this] { encoder_->encode(encoding_.data()); });
    }
}

// Only frames completed by write are encoded; the last task is awaited before finish, and the file
// is committed, or standard output flushed, only after finish succeeds.
void VideoWriter::commit() {
    awaitEncoding();
    try {
        encoder_->finish();
    } catch (const RenderError& error) {
        throw RenderError(where() + error.what());
    }
    if (file_) {
        file_->commit();
    } else if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        throw RenderError("--out -: cannot write the video to standard output");
    }
}

// The prefix for every refusal about this output: the quoted final path, or "--out -: " for
// standard output.
std::string VideoWriter::where() const {
    return file_ ? quote(file_->finalPath()) + ": " : std::string("--out -: ");
}

}  // namespace render
