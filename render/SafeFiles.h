// Files that cannot hurt: every file the renderer reads is checked to be a regular file first,
// and every file it writes goes through OutputFile, which creates it exclusively under an
// unpredictable name beside its final one and renames it into place only once every write and
// the close have succeeded. On failure, and on SIGINT or SIGTERM, the partial file is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace render {

// A file that cannot be read or written as asked: one line, exit status 2.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs the handlers that remove a partial output on SIGINT and SIGTERM and end the
// process with status 2, and makes a write beyond the file-size limit fail with an error
// instead of killing the process. Call once, early.
void installFileSafety();

// Throws unless path names a regular file (a FIFO, a device or a folder is refused at once,
// without opening it for reading).
void requireRegularFile(const std::string& path, const std::string& what);

// The whole content of a regular file of at most limit bytes.
std::string readSmallFile(const std::string& path, const std::string& what, std::size_t limit);

// Whether both names lead to the same existing file.
bool sameFile(const std::string& a, const std::string& b);

// Text safe to show in a one-line message: control characters escaped, long text cut.
std::string printable(const std::string& text, std::size_t limit);
// The same, in double quotes: for echoing what a user or a file gave.
std::string quote(const std::string& text, std::size_t limit = 200);

class OutputFile {
  public:
    // Creates the partial file beside finalPath; throws FileError if it cannot.
    explicit OutputFile(const std::string& finalPath);
    ~OutputFile();  // removes the partial file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of data at offset; false on any failure (the reason is kept).
    bool writeAt(const void* data, std::size_t size, std::uint64_t offset);

    // The file as a C stream, for writers that take one; its errors are checked at commit.
    std::FILE* stream();

    // Closes the file and renames it into place; throws FileError, and removes the partial
    // file, if any write, the close or the rename failed.
    void commit();

    const std::string& finalPath() const { return finalPath_; }

  private:
    void fail(int error);

    std::string finalPath_;
    std::string partialPath_;
    int descriptor_ = -1;
    std::FILE* stream_ = nullptr;
    int error_ = 0;
};

}  // namespace render
