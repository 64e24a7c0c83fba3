// What the renderer needs of the operating system, for POSIX systems and Windows: files by
// descriptor, loading modules, the process's signals and standard streams. Every platform
// difference of the renderer is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace render::platform {

// The suffix of a loadable module: ".so" or ".dll".
extern const char* const moduleSuffix;

// The running executable's own path.
std::string executablePath();

// Loads a module privately; null on failure, with the loader's reason in error.
void* loadModule(const std::string& path, std::string& error);
void* moduleExport(void* module, const std::string& name);

// Files by descriptor. Each returns -1 (or false) on failure with errno set.
int openForReading(const std::string& path);
// Creates path exclusively for reading and writing; never follows a symbolic link there.
int createExclusive(const std::string& path);
// Creates a file without a name in folder, where the file system can (Linux's O_TMPFILE);
// -1 where it cannot.
int createUnnamed(const std::string& folder);
// Gives a file made by createUnnamed the name path; fails with EEXIST if path is taken.
bool nameUnnamed(int descriptor, const std::string& path);
// At most size bytes at offset; the count done, or -1. Interrupted calls are retried.
long long readAt(int descriptor, void* data, std::size_t size, std::uint64_t offset);
long long writeAt(int descriptor, const void* data, std::size_t size, std::uint64_t offset);
bool sizeOf(int descriptor, std::uint64_t& size);
// Waits until what was written to the file is on the disk.
bool syncFile(int descriptor);
// Waits until the names in folder (a file just named there) are on the disk; true where the
// file system has no such wait.
bool syncFolder(const std::string& folder);
bool closeFile(int descriptor);
// Replaces to with from (a symbolic link at to is replaced, not followed).
bool replaceFile(const std::string& from, const std::string& to);
// Removes a file; safe to call from a signal handler.
void removeFile(const char* path);

enum class FileKind { Missing, Regular, Other };
// What path names, following symbolic links; errno tells why it is Missing.
FileKind kindOf(const std::string& path);

// A file's identity: two names lead to the same file when these are equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator<(const FileIdentity& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
// False where path does not lead to an existing file.
bool identityOf(const std::string& path, FileIdentity& identity);

// Calls handler for every catchable signal that ends the process (interrupt, termination,
// hang-up, quit, CPU and file-size limits, broken pipe, where the platform has them).
void onEndingSignals(void (*handler)(int));
// The signal's name, "SIGTERM"; safe in a signal handler.
const char* signalName(int signal);

// Has every large block of memory mapped apart and returned to the system when freed. (The C
// library otherwise raises its threshold for that to the size of each large block freed, up
// to 32 MiB, and a sequence's images, levels and plans, each freed as the next arrives, then
// come from heaps that keep what was freed: a run's peak grows by a source's worth, by chance.)
void returnLargeBlocks();
// Opens whichever of standard input, output and error is closed on the null device, so that no
// file the process opens later takes their place.
void openClosedStandardStreams();
bool standardErrorIsTerminal();
// Keeps a descriptor of standard error as it is now, for writeStandardError: call once the
// standard streams are open.
void keepStandardErrorAside();
// Sends standard error to the null device until restoreStandardError(the returned value);
// -1 if it could not. Diversions may nest, from any thread.
int divertStandardError();
void restoreStandardError(int diverted);
// Writes to standard error as it was kept aside (even while diverted), without buffering or
// locks: for signal handlers.
void writeStandardError(const char* text, std::size_t size);
// Waits until a signal arrives: for signal handlers, while another ends the process.
void waitForSignal();
// Ends the process at once, with no clean-up: for signal handlers.
[[noreturn]] void exitNow(int status);

}  // namespace render::platform
