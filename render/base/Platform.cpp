/*
 * Implements the platform layer twice, over the Windows C runtime and Win32 calls and over POSIX,
 * chosen at compile time, with files as plain int descriptors on both. On Windows, unnamed files
 * and standard-error diversion report failure, and the memory and stream set-up calls do nothing.
 * The POSIX side shares state for standard error: a copy of descriptor 2 taken once by
 * keepStandardErrorAside, and a count of nested diversions under a mutex. These let
 * writeStandardError reach the real stream while divertStandardError has pointed descriptor 2 at
 * the null device.
 */
#include "render/base/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace render::platform {

#if defined(_WIN32)

const char* const moduleSuffix = ".dll";

std::string executablePath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // GetModuleFileNameA returns the count of characters copied, so the string holds exactly the
    // path; on failure the count is 0 and the path is empty.
    return std::string(path, length);
}

void* loadModule(const std::string& path, std::string& error) {
    void* module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        // The Windows loader offers only a numeric code, so error holds the GetLastError number.
        error = "error " + std::to_string(GetLastError());
    }
    return module;
}

void* moduleExport(void* module, const std::string& name) {
    // GetProcAddress yields a function pointer; it is cast so both platforms share one signature.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name.c_str()));
}

int openForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}

int createExclusive(const std::string& path) {
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int createUnnamed(const std::string&) {
    // With no unnamed files here, the caller sees EOPNOTSUPP and falls back to an exclusive named
    // file.
    errno = EOPNOTSUPP;
    return -1;
}

bool nameUnnamed(int, const std::string&) {
    errno = EOPNOTSUPP;
    return false;
}

long long readAt(int descriptor, void* data, std::size_t size, std::uint64_t offset) {
    // Seeks, then reads, so the descriptor's own position moves. One call moves at most 1 GiB,
    // because _read takes an unsigned count, and callers loop for the rest.
    if (_lseeki64(descriptor, (long long)offset, SEEK_SET) < 0) {
        return -1;
    }
    return _read(descriptor, data, unsigned(size < (1u << 30) ? size : (1u << 30)));
}

long long writeAt(int descriptor, const void* data, std::size_t size, std::uint64_t offset) {
    if (_lseeki64(descriptor, (long long)offset, SEEK_SET) < 0) {
        return -1;
    }
    return _write(descriptor, data, unsigned(size < (1u << 30) ? size : (1u << 30)));
}

bool sizeOf(int descriptor, std::uint64_t& size) {
    // The offset of the end is the size; on failure size is left at 0 and false is returned.
    const long long end = _lseeki64(descriptor, 0, SEEK_END);
    size = end < 0 ? 0 : std::uint64_t(end);
    return end >= 0;
}

bool syncFile(int descriptor) {
    return _commit(descriptor) == 0;
}

bool syncFolder(const std::string&) {
    return true;  // (NTFS keeps its names in its journal)
}

bool closeFile(int descriptor) {
    return _close(descriptor) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        // MoveFileExA reports through GetLastError, not errno, so errno is set for callers that
        // print strerror(errno).
        errno = EACCES;
        return false;
    }
    return true;
}

void removeFile(const char* path) {
    _unlink(path);
}

FileKind kindOf(const std::string& path) {
    struct _stat64 status {};
    if (_stat64(path.c_str(), &status) != 0) {
        return FileKind::Missing;
    }
    return (status.st_mode & _S_IFMT) == _S_IFREG ? FileKind::Regular : FileKind::Other;
}

bool identityOf(const std::string& path, FileIdentity& identity) {
    // Access 0 with FILE_FLAG_BACKUP_SEMANTICS opens folders as well as files and asks for no read
    // right.
    const HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    // The volume serial and the 64-bit file index fill the device and inode roles; if the query
    // failed, they come from the zeroed structure and false is returned.
    identity.device = information.dwVolumeSerialNumber;
    identity.inode = std::uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return known;
}

void onEndingSignals(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

const char* signalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

void returnLargeBlocks() {}

void openClosedStandardStreams() {}

void keepStandardErrorAside() {}

bool standardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int divertStandardError() {
    return -1;
}

void restoreStandardError(int) {}

void writeStandardError(const char* text, std::size_t size) {
    _write(2, text, unsigned(size));
}

void waitForSignal() {
    // Never returns: the handler that arrived first ends the process.
    Sleep(INFINITE);
}

void exitNow(int status) {
    _exit(status);
}

#else

const char* const moduleSuffix = ".so";

std::string executablePath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminating zero, so the returned length bounds the string; -1 gives an
    // empty path.
    return std::string(path, length > 0 ? size_t(length) : 0);
}

void* loadModule(const std::string& path, std::string& error) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at first
    // call; RTLD_LOCAL keeps this module's symbols from resolving later ones.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        // dlerror can return null, so a fixed text takes its place.
        error = reason != nullptr ? reason : "unknown error";
    }
    return module;
}

void* moduleExport(void* module, const std::string& name) {
    return dlsym(module, name.c_str());
}

int openForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int createExclusive(const std::string& path) {
    // O_EXCL with O_CREAT fails with EEXIST on anything at path, even a dangling link; 0666 is
    // narrowed by the umask.
    return open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int createUnnamed(const std::string& folder) {
#if defined(O_TMPFILE)
    // O_TMPFILE opens the folder and makes an unnamed file in it; it fails where the file system
    // lacks it.
    return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool nameUnnamed(int descriptor, const std::string& path) {
    char self[64];
    // /proc/self/fd/N leads to the open file, and AT_SYMLINK_FOLLOW makes linkat link that file
    // itself, giving it its first name.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
    return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

long long readAt(int descriptor, void* data, std::size_t size, std::uint64_t offset) {
    ssize_t got;
    do {
        // pread leaves the file position alone, so reads at different offsets never disturb each
        // other; only EINTR is retried, and short counts go back to the caller.
        got = pread(descriptor, data, size, off_t(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

long long writeAt(int descriptor, const void* data, std::size_t size, std::uint64_t offset) {
    ssize_t written;
    do {
        written = pwrite(descriptor, data, size, off_t(offset));
    } while (written < 0 && errno == EINTR);
    return written;
}

bool sizeOf(int descriptor, std::uint64_t& size) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    size = std::uint64_t(status.st_size);
    return true;
}

bool syncFile(int descriptor) {
    return fsync(descriptor) == 0;
}

bool syncFolder(const std::string& folder) {
    // O_DIRECTORY makes the open fail when folder is not a folder.
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool synced = fsync(descriptor) == 0 || errno == EINVAL;  // EINVAL: no such wait
    close(descriptor);
    return synced;
}

bool closeFile(int descriptor) {
    return close(descriptor) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Within one file system, rename swaps the name in a single step, so a reader sees the old
    // file or the new, never neither.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const char* path) {
    // unlink is async-signal-safe, which is what lets the signal handler call this.
    unlink(path);
}

FileKind kindOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return FileKind::Missing;
    }
    return S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

bool identityOf(const std::string& path, FileIdentity& identity) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    identity.device = std::uint64_t(status.st_dev);
    identity.inode = std::uint64_t(status.st_ino);
    return true;
}

void onEndingSignals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // one handler at a time
    // SIGPIPE is caught too, so a closed output pipe ends the run through the handler and its
    // partial file is removed.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGPIPE}) {
        sigaction(signal, &action, nullptr);
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGXCPU:
            return "SIGXCPU (the CPU time limit)";
        case SIGXFSZ:
            return "SIGXFSZ (the file size limit)";
        case SIGPIPE:
            return "SIGPIPE (a closed pipe)";
        default:
            return "a signal";
    }
}

void returnLargeBlocks() {
#if defined(__GLIBC__)
    // A fixed threshold also turns off glibc's dynamic adjustment: blocks of 1 MiB and more are
    // mapped apart and unmapped when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void openClosedStandardStreams() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // F_GETFD failing with EBADF is how a closed descriptor shows; any other result leaves it
        // alone.
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one.
            if (open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY) != descriptor) {
                // Any other number means the standard descriptors cannot be put back in place, so
                // the process ends at once with status 2.
                exitNow(2);
            }
        }
    }
}

bool standardErrorIsTerminal() {
    return isatty(2) != 0;
}

// Standard error as the process was given it, kept aside on a descriptor of its own: while a
// decoder's chatter goes to the null device, a signal handler's line still reaches the
// terminal. Diversions nest (two decoders at once): the last to end puts it back.
std::atomic<int> errorsAside{-1};
// Guards diversions and the swap of descriptor 2, so two threads never redirect or restore at
// once.
std::mutex diverting;
int diversions = 0;

void keepStandardErrorAside() {
    if (errorsAside.load() < 0) {
        // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from 3 up, so the copy never
        // lands on 0, 1 or 2.
        errorsAside.store(fcntl(2, F_DUPFD_CLOEXEC, 3));
    }
}

int divertStandardError() {
    const std::lock_guard<std::mutex> hold(diverting);
    keepStandardErrorAside();
    if (errorsAside.load() < 0) {
        return -1;
    }
    // Only the first diversion redirects; nested ones just count. stdio is flushed first, so text
    // already buffered reaches the real stream and not the null device.
    if (diversions == 0) {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool diverted = null >= 0 && dup2(null, 2) >= 0;
        // After dup2, descriptor 2 holds its own reference to the null device, so this one can go.
        if (null >= 0) {
            close(null);
        }
        if (!diverted) {
            return -1;
        }
    }
    // A failed diversion returns -1 before counting, so its restoreStandardError(-1) leaves the
    // count alone.
    ++diversions;
    return 1;
}

void restoreStandardError(int diverted) {
    if (diverted < 0) {
        return;
    }
    const std::lock_guard<std::mutex> hold(diverting);
    // Two decoders: counts go 0→1 (redirect), 1→2, then 2→1 (nothing), 1→0, where text written
    // meanwhile is flushed to the null device and the kept copy goes back onto 2.
    if (--diversions == 0) {
        std::fflush(stderr);
        dup2(errorsAside.load(), 2);
    }
}

void writeStandardError(const char* text, std::size_t size) {
    const int aside = errorsAside.load();
    // The kept copy reaches the real stream even while 2 is diverted; before any copy exists it
    // writes to 2. A signal handler cannot act on a failed write, so its result is dropped.
    const ssize_t ignored = write(aside >= 0 ? aside : 2, text, size);
    (void)ignored;
}

void waitForSignal() {
    // pause returns only after a handler has run, so callers loop around it.
    pause();
}

void exitNow(int status) {
    // _exit skips stdio flushing, atexit handlers and destructors, and it is async-signal-safe.
    _exit(status);
}

#endif

}  // namespace render::platform
