#include "render/base/SafeFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "render/base/Paths.h"
#include "render/base/Platform.h"

namespace render {
namespace {

// The partial file a signal handler removes: a fixed buffer, so the handler needs nothing but
// unlink. A name is published only once it is complete. (A file without a name needs nothing:
// it goes with the process.)
char partialForSignals[4096];
std::atomic<bool> partialPending{false};
std::atomic<bool> progressShowing{false};
std::atomic<int> outputsOpen{0};

void publishPartial(const std::string& path) {
    if (path.size() < sizeof partialForSignals) {
        std::memcpy(partialForSignals, path.c_str(), path.size() + 1);
        partialPending.store(true);
    }
}

extern "C" void removePartialAndExit(int signal) {
    // One line, however many threads a signal (or two, from a process and its group's
    // leader) reaches at once: the first ends the process, the others wait for it to.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) {
            platform::waitForSignal();
        }
    }
    if (partialPending.load()) {
        platform::removeFile(partialForSignals);
    }
    char message[160];
    const int length =
        std::snprintf(message, sizeof message, "%scorvala-render: error: stopped by %s\n",
                      progressShowing.load() ? "\n" : "", platform::signalName(signal));
    platform::writeStandardError(message, length > 0 ? size_t(length) : 0);
    platform::exitNow(2);
}

std::string reason(int error) {
    return error != 0 ? std::strerror(error) : "write failed";
}

// A short name beside path that nothing else uses, whatever the length of path's own name.
std::string partialNameFor(const std::string& path) {
    static std::random_device entropy;
    char name[48];
    std::snprintf(name, sizeof name, ".corvala-%08x%08x.partial", unsigned(entropy()),
                  unsigned(entropy()));
    const std::string folder = folderOf(path);
    return (folder == "./" ? std::string() : folder) + name;
}

// Reads up to size bytes at offset, however many calls that takes; the count read.
std::size_t readUpTo(int descriptor, void* data, std::size_t size, std::uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const long long got = platform::readAt(descriptor, static_cast<char*>(data) + done,
                                               size - done, offset + done);
        if (got <= 0) {
            break;
        }
        done += size_t(got);
    }
    return done;
}

}  // namespace

void installFileSafety() {
    platform::openClosedStandardStreams();
    platform::keepStandardErrorAside();
    platform::onEndingSignals(removePartialAndExit);
}

void setProgressShowing(bool showing) {
    progressShowing.store(showing);
}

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

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string quote(const std::string& text, std::size_t limit) {
    return "\"" + printable(text, limit) + "\"";
}

void requireRegularFile(const std::string& path, const std::string& what) {
    const std::string lead = what.empty() ? std::string() : what + (path.empty() ? "" : " ");
    if (path.empty()) {
        throw RenderError(lead + (what.empty() ? "" : ": ") + "the file name is empty");
    }
    switch (platform::kindOf(path)) {
        case platform::FileKind::Missing:
            throw RenderError(lead + quote(path) + ": " + std::strerror(errno));
        case platform::FileKind::Other:
            throw RenderError(lead + quote(path) + ": not a regular file");
        case platform::FileKind::Regular:
            break;
    }
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
    descriptor_ = platform::openForReading(path);
    if (descriptor_ < 0 || !platform::sizeOf(descriptor_, size_)) {
        const int error = errno;
        if (descriptor_ >= 0) {
            platform::closeFile(descriptor_);
        }
        throw RenderError(quote(path) + ": " + std::strerror(error));
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    platform::closeFile(descriptor_);
}

std::size_t ReadOnlyFile::readSome(void* data, std::size_t size, std::uint64_t offset) const {
    return readUpTo(descriptor_, data, size, offset);
}

bool ReadOnlyFile::readAt(void* data, std::size_t size, std::uint64_t offset) const {
    return readSome(data, size, offset) == size;
}

std::size_t readHead(const std::string& path, unsigned char* data, std::size_t size) {
    return ReadOnlyFile(path).readSome(data, size, 0);
}

std::string readSmallFile(const std::string& path, const std::string& what, std::size_t limit) {
    requireRegularFile(path, what);
    std::string text;
    bool tooLarge = false;
    bool readFailed = false;
    try {
        const ReadOnlyFile file(path);
        tooLarge = file.size() > limit;
        if (!tooLarge) {
            text.resize(size_t(file.size()));
            readFailed = !file.readAt(text.data(), text.size(), 0);
        }
    } catch (const RenderError& error) {
        throw RenderError(what + " " + error.what());
    }
    if (tooLarge) {
        throw RenderError(what + " " + quote(path) + ": larger than " +
                          std::to_string(limit / 1024) + " KiB");
    }
    if (readFailed) {
        throw RenderError(what + " " + quote(path) + ": read error");
    }
    return text;
}

QuietStandardError::QuietStandardError() {
    if (outputsOpen.load() == 0) {
        diverted_ = platform::divertStandardError();
    }
}

QuietStandardError::~QuietStandardError() {
    platform::restoreStandardError(diverted_);
}

OutputFile::OutputFile(const std::string& finalPath) : finalPath_(finalPath) {
    if (finalPath.empty()) {
        throw RenderError("the output file name is empty");
    }
    // A file without a name where the file system makes one: nothing partial is ever seen,
    // whatever ends the process. Otherwise a short unpredictable name, created exclusively:
    // nothing planted at it (a symbolic link, a file) is followed or overwritten; a clash
    // just draws another name.
    descriptor_ = platform::createUnnamed(folderOf(finalPath));
    for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
        partialPath_ = partialNameFor(finalPath);
        descriptor_ = platform::createExclusive(partialPath_);
        if (descriptor_ < 0 && errno != EEXIST) {
            break;
        }
    }
    if (descriptor_ < 0) {
        partialPath_.clear();
        throw RenderError(quote(finalPath) + ": cannot write here (" + std::strerror(errno) + ")");
    }
    if (!partialPath_.empty()) {
        publishPartial(partialPath_);
    }
    ++outputsOpen;
}

OutputFile::~OutputFile() {
    discard();
    --outputsOpen;
}

void OutputFile::discard() {
    if (descriptor_ >= 0) {
        platform::closeFile(descriptor_);
        descriptor_ = -1;
    }
    if (!partialPath_.empty()) {
        platform::removeFile(partialPath_.c_str());
        partialPath_.clear();
        partialPending.store(false);
    }
}

void OutputFile::fail(int error) {
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

bool OutputFile::writeAt(const void* data, std::size_t size, std::uint64_t offset) {
    if (error_ != 0 || descriptor_ < 0) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
        const long long written = platform::writeAt(descriptor_, bytes, chunk, offset);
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

std::size_t OutputFile::readAt(void* data, std::size_t size, std::uint64_t offset) const {
    return descriptor_ >= 0 ? readUpTo(descriptor_, data, size, offset) : 0;
}

void OutputFile::commit() {
    const auto failed = [&](int error) {
        discard();
        throw RenderError(quote(finalPath_) + ": " + reason(error));
    };
    if (error_ != 0) {
        failed(error_);
    }
    // The file reaches the disk before it takes its name, and the name after: a power cut
    // leaves the whole file under its name, or nothing there, never part of one.
    if (!platform::syncFile(descriptor_)) {
        failed(errno);
    }
    const auto nameOnDisk = [&] {
        if (!platform::syncFolder(folderOf(finalPath_))) {
            const int error = errno;
            platform::removeFile(finalPath_.c_str());
            throw RenderError(quote(finalPath_) + ": " + reason(error));
        }
    };
    if (partialPath_.empty()) {
        // A file without a name takes its final name at once where that is free; else it
        // takes a short one and replaces what is there.
        if (platform::nameUnnamed(descriptor_, finalPath_)) {
            if (!platform::closeFile(descriptor_)) {
                const int error = errno;
                descriptor_ = -1;
                platform::removeFile(finalPath_.c_str());
                failed(error);
            }
            descriptor_ = -1;
            nameOnDisk();
            return;
        }
        if (errno != EEXIST) {
            failed(errno);
        }
        for (int attempt = 0; attempt < 100 && partialPath_.empty(); ++attempt) {
            const std::string name = partialNameFor(finalPath_);
            publishPartial(name);
            if (platform::nameUnnamed(descriptor_, name)) {
                partialPath_ = name;
            } else if (errno != EEXIST) {
                partialPending.store(false);
                failed(errno);
            }
        }
        if (partialPath_.empty()) {
            partialPending.store(false);
            failed(EEXIST);
        }
    }
    const bool closed = platform::closeFile(descriptor_);
    descriptor_ = -1;
    if (!closed) {
        failed(errno);
    }
    if (!platform::replaceFile(partialPath_, finalPath_)) {
        failed(errno);
    }
    partialPath_.clear();
    partialPending.store(false);
    nameOnDisk();
}

}  // namespace render
