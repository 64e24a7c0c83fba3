// The video module's shared parts: messages, reading a file's packets, and writing a
// container through the program's file.
#include <algorithm>
#include <new>
#include <string>

#include "render/base/Error.h"
#include "render/video/Ffmpeg.h"

namespace render::ffmpeg {

// The buffer starts zeroed, so the returned text is a terminated string even if av_strerror writes
// nothing into it.
std::string describe(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// Demuxer names, comma-separated, passed as the format allowlist: a file in any other container
// fails to open.
const char* const readContainers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,nut,yuv4mpegpipe,mpegts,mpeg";

InputFile::~InputFile() {
    avformat_close_input(&format);
}

// Reads only the listed containers and only through the local file protocol; true only when both
// the open and the stream probe succeed, and the destructor closes whatever was opened.
bool InputFile::open(const std::string& path) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", readContainers, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&format, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    return opened >= 0 && avformat_find_stream_info(format, nullptr) >= 0;
}

namespace {

// The program's file as the muxer's output: written, sought and read back.
int writeToFile(void* opaque, std::uint8_t* data, int size) {
    // Writes at the cursor's position, not an append; size keeps the furthest byte written, so
    // seeking back to patch a header never shrinks it.
    auto* cursor = static_cast<FileCursor*>(opaque);
    if (!cursor->access.writeAt(cursor->access.file, data, size_t(size),
                                std::uint64_t(cursor->position))) {
        // Recorded as well as returned, because the muxer may not pass a write error on; write and
        // finish check this flag.
        cursor->failed = true;
        return AVERROR(EIO);
    }
    cursor->position += size;
    cursor->size = std::max(cursor->size, cursor->position);
    return size;
}

int readFromFile(void* opaque, std::uint8_t* data, int size) {
    auto* cursor = static_cast<FileCursor*>(opaque);
    const size_t got = cursor->access.readAt(cursor->access.file, data, size_t(size),
                                             std::uint64_t(cursor->position));
    cursor->position += std::int64_t(got);
    // Reading nothing counts as the end of the file.
    return got == 0 ? AVERROR_EOF : int(got);
}

// AVSEEK_SIZE reports the size without moving. SEEK_END counts from the written size: with 1000
// bytes written, offset -8 puts the position at 992.
std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence) {
    auto* cursor = static_cast<FileCursor*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return cursor->size;
        case SEEK_SET:
            cursor->position = offset;
            break;
        case SEEK_CUR:
            cursor->position += offset;
            break;
        case SEEK_END:
            cursor->position = cursor->size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    return cursor->position;
}

// The file read back while it is written: the muxer moves the index to the front so.
int openForReading(AVFormatContext* format, AVIOContext** io, const char*, int flags,
                   AVDictionary**) {
    // Only read-back opens are served. Each gets its own cursor from byte 0 over the bytes written
    // so far, so reading never moves the writing cursor.
    if ((flags & AVIO_FLAG_WRITE) != 0) {
        return AVERROR(EINVAL);
    }
    const auto* writing = static_cast<const FileCursor*>(format->opaque);
    auto* reading = new (std::nothrow) FileCursor{writing->access, 0, writing->size, false};
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    *io =
        reading != nullptr && buffer != nullptr
            ? avio_alloc_context(buffer, bufferSize, 0, reading, readFromFile, nullptr, seekInFile)
            : nullptr;
    // Whichever allocation failed, the other is freed here; deleting or av_free-ing a null pointer
    // does nothing.
    if (*io == nullptr) {
        av_free(buffer);
        delete reading;
        return AVERROR(ENOMEM);
    }
    return 0;
}

int closeReading(AVFormatContext*, AVIOContext* io) {
    // The buffer is taken from the context, which may have replaced the one it was given.
    delete static_cast<FileCursor*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}

}  // namespace

MuxedFile::MuxedFile(const VideoFileAccess& file, const std::string& container)
    : container_(container) {
    cursor_.access = file;
    // "mkv" and "y4m" become the muxer names; any other container name is used as the muxer name
    // itself.
    const std::string muxer = container == "mkv"   ? "matroska"
                              : container == "y4m" ? "yuv4mpegpipe"
                                                   : container;
    if (avformat_alloc_output_context2(&format_, nullptr, muxer.c_str(), nullptr) < 0) {
        throw RenderError("cannot write a " + container + " file");
    }
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    // The context keeps the address of cursor_, so a MuxedFile must stay where it was built.
    io_ = buffer != nullptr ? avio_alloc_context(buffer, bufferSize, 1, &cursor_, readFromFile,
                                                 writeToFile, seekInFile)
                            : nullptr;
    if (io_ == nullptr) {
        av_free(buffer);
        throw RenderError("out of memory writing a video");
    }
    format_->pb = io_;
    // With this flag, freeing the format context leaves io_ to this class.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->opaque = &cursor_;
    format_->io_open = openForReading;
    format_->io_close2 = closeReading;
}

MuxedFile::~MuxedFile() {
    if (format_ != nullptr) {
        // Detached before freeing so the context cannot reach io_, which is freed after it.
        format_->pb = nullptr;
        avformat_free_context(format_);
    }
    if (io_ != nullptr) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

AVStream& MuxedFile::addStream() {
    AVStream* stream = avformat_new_stream(format_, nullptr);
    if (stream == nullptr) {
        throw RenderError("out of memory writing a video");
    }
    return *stream;
}

// Call after every addStream. For mp4 and mov, faststart makes the trailer reopen the output
// through openForReading to move the index.
void MuxedFile::start() {
    AVDictionary* options = nullptr;
    if (container_ == "mp4" || container_ == "mov") {
        av_dict_set(&options, "movflags", "+faststart", 0);
    }
    const int started = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (started < 0) {
        throw RenderError("cannot start the video file (" + describe(started) + ")");
    }
}

void MuxedFile::write(AVPacket& packet, const char* what) {
    // An input file's byte offset means nothing in the output.
    packet.pos = -1;
    const int written = av_interleaved_write_frame(format_, &packet);
    if (written < 0 || cursor_.failed) {
        throw RenderError(std::string("cannot write ") + what + " (" +
                          (cursor_.failed ? "a write failed" : describe(written)) + ")");
    }
}

void MuxedFile::finish() {
    const int ended = av_write_trailer(format_);
    // Flushed before the flag is checked, so a failure in the last buffered write is still caught.
    avio_flush(io_);
    if (ended < 0 || cursor_.failed) {
        throw RenderError("cannot finish the video file (" +
                          std::string(cursor_.failed ? "a write failed" : describe(ended)) + ")");
    }
}

}  // namespace render::ffmpeg
