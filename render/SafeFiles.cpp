/*
 * Writes output files through a partial file and reads input files only after checking what they
 * are. OutputFile creates a hidden partial file beside the final name with an exclusive open under
 * a random suffix. Its bytes arrive through writeAt or through the C stream from stream(), and the
 * first error of either is kept. commit closes the file, then renames it over the final name only
 * if nothing failed. The destructor, or a SIGINT or SIGTERM handler reading a name published in a
 * fixed buffer, removes a partial file that was never committed.
 */
#include "render/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace render {
namespace {

// The partial file a signal handler removes: a fixed buffer, so the handler needs nothing but
// unlink. A name is published only once it is complete.
char partialForSignals[4096];
// Set only after partialForSignals holds a complete, terminated name, and cleared once the partial
// file is removed or renamed, so the handler never unlinks a half-copied or stale name. The one
// buffer holds one name: the latest OutputFile to publish.
std::atomic<bool> partialPending{false};

// Calls only unlink, write and _exit, which POSIX lists as async-signal-safe, and allocates
// nothing. Exit status 2 is the same status a FileError ends with.
extern "C" void removePartialAndExit(int) {
    if (partialPending.load()) {
#if defined(_WIN32)
        _unlink(partialForSignals);
#else
        unlink(partialForSignals);
#endif
    }
    static const char message[] = "\ncorvala-render: error: interrupted\n";
#if defined(_WIN32)
    _write(2, message, sizeof message - 1);
#else
    // Nothing can be done about a failed write inside a signal handler; the result is kept only to
    // silence the unused-result warning.
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
#endif
    _exit(2);
}

// An errno of 0 means the failure set no system error, so a generic text stands in for strerror's.
std::string reason(int error) {
    return error != 0 ? std::strerror(error) : "write failed";
}

// Builds the hidden partial name's stem in the final file's folder, so the closing rename stays
// within one file system. For example, "out/img.png" gives "out/.img.png.partial-", and a name
// with no separator gets no folder part.
std::string folderAndPrefix(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".partial-";
}

}  // namespace

// SIGXFSZ would otherwise kill the process outright, leaving the partial file behind.
void installFileSafety() {
    std::signal(SIGINT, removePartialAndExit);
    std::signal(SIGTERM, removePartialAndExit);
#if !defined(_WIN32)
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the size limit then fails with EFBIG
#endif
}

// limit counts characters of the input, not of the output, so an escaped byte can take four output
// characters. For example, "a\nb" with a limit of 2 becomes "a\x0a...". Bytes of 0x80 and above
// pass through unchanged, so UTF-8 text stays readable.
std::string printable(const std::string& text, std::size_t limit) {
    std::string out;
    size_t shown = 0;
    for (const char c : text) {
        if (shown == limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
        ++shown;
    }
    return out;
}

std::string quote(const std::string& text, std::size_t limit) {
    return "\"" + printable(text, limit) + "\"";
}

// stat follows symbolic links, so a link to a regular file passes. Nothing is opened, so a FIFO
// cannot block the reader.
void requireRegularFile(const std::string& path, const std::string& what) {
    if (path.empty()) {
        throw FileError(what + ": the file name is empty");
    }
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw FileError(what + " " + quote(path) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileError(what + " " + quote(path) + ": not a regular file");
    }
}

// The size is checked before each chunk is appended, so a file of exactly limit bytes is accepted
// and a larger one is refused without being read in full. The KiB figure in the message rounds
// down.
std::string readSmallFile(const std::string& path, const std::string& what, std::size_t limit) {
    requireRegularFile(path, what);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw FileError(what + " " + quote(path) + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (text.size() + got > limit) {
            std::fclose(file);
            throw FileError(what + " " + quote(path) + ": larger than " +
                            std::to_string(limit / 1024) + " KiB");
        }
        text.append(buffer, got);
    }
    // fread returning 0 means either end of file or an error. ferror tells the two apart before
    // the file is closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        throw FileError(what + " " + quote(path) + ": read error");
    }
    return text;
}

// The error_code overload does not throw, so a name that does not exist simply gives false.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

OutputFile::OutputFile(const std::string& finalPath) : finalPath_(finalPath) {
    if (finalPath.empty()) {
        throw FileError("the output file name is empty");
    }
    // An unpredictable name, created exclusively: nothing planted at it (a symbolic link, a
    // file) is followed or overwritten; a clash just draws another name.
    std::random_device entropy;
    const std::string prefix = folderAndPrefix(finalPath);
    // Each attempt draws a new 64-bit suffix as 16 hex digits. Only EEXIST, a clash with an
    // existing name, retries, and at most 100 names are tried.
    for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(entropy()), unsigned(entropy()));
        partialPath_ = prefix + suffix;
#if defined(_WIN32)
        descriptor_ = _open(partialPath_.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
#else
        descriptor_ =
            open(partialPath_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
        // Any other failure, such as a missing folder or no permission, will not change with
        // another name, so the loop stops at once.
        if (descriptor_ < 0 && errno != EEXIST) {
            break;
        }
    }
    // errno here still holds the reason the last open failed.
    if (descriptor_ < 0) {
        throw FileError(quote(finalPath) + ": cannot write here (" + std::strerror(errno) + ")");
    }
    // A name that does not fit the fixed buffer is not published, so an interrupt would leave that
    // partial file in place.
    if (partialPath_.size() < sizeof partialForSignals) {
        std::memcpy(partialForSignals, partialPath_.c_str(), partialPath_.size() + 1);
        partialPending.store(true);
    }
}

// Exactly one of the two is closed: once fdopen has succeeded, the stream owns the descriptor. A
// committed file has an empty partialPath_, so its final file is never removed here.
OutputFile::~OutputFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    } else if (descriptor_ >= 0) {
#if defined(_WIN32)
        _close(descriptor_);
#else
        close(descriptor_);
#endif
    }
    if (!partialPath_.empty()) {
        std::remove(partialPath_.c_str());
        partialPending.store(false);
    }
}

// Only the first error is kept, because later failures usually follow from it. A zero errno is
// recorded as EIO, so error_ still marks the file as failed.
void OutputFile::fail(int error) {
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

// Once any write has failed, every later write returns false at once, and commit reports the first
// error.
bool OutputFile::writeAt(const void* data, std::size_t size, std::uint64_t offset) {
    if (error_ != 0 || descriptor_ < 0) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Each call writes at most 1 GiB, and a short write just advances data and offset for the
        // next round. For example, 3 GiB takes at least three calls.
        const size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
#if defined(_WIN32)
        const long long written = _lseeki64(descriptor_, (long long)offset, SEEK_SET) < 0
                                      ? -1
                                      : _write(descriptor_, bytes, unsigned(chunk));
#else
        const ssize_t written = pwrite(descriptor_, bytes, chunk, off_t(offset));
#endif
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes would loop forever, so it is counted as a full disk.
        if (written <= 0) {
            fail(written < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += written;
        size -= size_t(written);
        offset += std::uint64_t(written);
    }
    return true;
}

// The stream is created on the first call and shares the descriptor. Writes through it are
// buffered, so their errors surface only at commit's ferror and fclose.
std::FILE* OutputFile::stream() {
    if (stream_ == nullptr && descriptor_ >= 0) {
#if defined(_WIN32)
        stream_ = _fdopen(descriptor_, "w+b");
#else
        stream_ = fdopen(descriptor_, "w+b");
#endif
        if (stream_ == nullptr) {
            fail(errno);
        }
    }
    return stream_;
}

// Closing comes first, because a failed flush or close is itself a write error that must stop the
// rename.
void OutputFile::commit() {
    int closed = 0;
    if (stream_ != nullptr) {
        // The stream owns the descriptor: a buffered write that fails shows up here.
        if (std::ferror(stream_) != 0) {
            fail(errno);
        }
        closed = std::fclose(stream_);
        stream_ = nullptr;
    } else {
#if defined(_WIN32)
        closed = _close(descriptor_);
#else
        closed = close(descriptor_);
#endif
    }
    // The descriptor is already closed whether or not the close succeeded, so the destructor must
    // not close it again.
    descriptor_ = -1;
    if (closed != 0) {
        fail(errno);
    }
    // The throw leaves partialPath_ set, so the destructor still removes the partial file.
    if (error_ != 0) {
        throw FileError(quote(finalPath_) + ": " + reason(error_));
    }
#if defined(_WIN32)
    const bool renamed =
        MoveFileExA(partialPath_.c_str(), finalPath_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // No errno is available on this path, so any failure of MoveFileExA is reported as EACCES.
    const int renameError = renamed ? 0 : EACCES;
#else
    const bool renamed = std::rename(partialPath_.c_str(), finalPath_.c_str()) == 0;
    const int renameError = renamed ? 0 : errno;
#endif
    if (!renamed) {
        throw FileError(quote(finalPath_) + ": " + reason(renameError));
    }
    // Clearing the name marks the file as committed: the destructor then leaves the final file
    // alone, and a later signal removes nothing.
    partialPath_.clear();
    partialPending.store(false);
}

}  // namespace render
