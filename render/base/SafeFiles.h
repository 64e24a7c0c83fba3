// Files that cannot hurt: every file the renderer reads is checked to be a regular file first,
// and every file it writes goes through OutputFile, which creates it without a name (or under
// an unpredictable one beside its final name) and puts it in place only once every write has
// succeeded. On failure, and on any signal that ends the process, nothing partial is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "render/base/Error.h"

namespace render {

// Makes the process safe for its files: standard streams that were closed are opened on the
// null device (so that no output file takes their place), and every ending signal removes a
// partial output and ends the process with status 2 and one line. Call once, first.
void installFileSafety();

// Tells the signal handler that a progress line is showing (its line then starts afresh).
void setProgressShowing(bool showing);

// Throws unless path names a regular file (a FIFO, a device or a folder is refused at once,
// without opening it for reading). what, if given, leads the message ("--library").
void requireRegularFile(const std::string& path, const std::string& what = "");

// The whole content of a regular file of at most limit bytes.
std::string readSmallFile(const std::string& path, const std::string& what, std::size_t limit);

// Text safe to show in a one-line message: control characters escaped, long text cut.
std::string printable(const std::string& text, std::size_t limit);
// The same, in double quotes: for echoing what a user or a file gave.
std::string quote(const std::string& text, std::size_t limit = 200);
// A number as messages and the summary give it: 90, -22.5, 1e+06.
std::string shortNumber(double value);

// A file opened for reading at any offset, closed when it goes.
class ReadOnlyFile {
  public:
    // Throws RenderError if the file cannot be opened.
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Reads exactly size bytes at offset; false if the file ends before or a read fails.
    bool readAt(void* data, std::size_t size, std::uint64_t offset) const;
    // Reads up to size bytes at offset; the count read (0 at the end or on failure).
    std::size_t readSome(void* data, std::size_t size, std::uint64_t offset) const;

  private:
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
};

// Reads up to size bytes from the start of the file at path; the count read. Throws
// RenderError if the file cannot be opened.
std::size_t readHead(const std::string& path, unsigned char* data, std::size_t size);

// Sends standard error to the null device for as long as it lives, to silence a codec that
// prints complaints of its own (the renderer's one line says what matters). It does so only
// while no output file is open: descriptor 2 is then never one an output could be written to.
class QuietStandardError {
  public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    int diverted_ = -1;
};

class OutputFile {
  public:
    // Creates the partial file for finalPath; throws RenderError if it cannot.
    explicit OutputFile(const std::string& finalPath);
    ~OutputFile();  // removes the partial file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of data at offset; false on any failure (the reason is kept, and the file
    // will not commit).
    bool writeAt(const void* data, std::size_t size, std::uint64_t offset);
    // Reads back up to size bytes at offset; the count read.
    std::size_t readAt(void* data, std::size_t size, std::uint64_t offset) const;

    // Closes the file and puts it in place under its final name; throws RenderError, and
    // removes the partial file, if any write, the close or the naming failed.
    void commit();

    const std::string& finalPath() const { return finalPath_; }

  private:
    void fail(int error);
    void discard();

    std::string finalPath_;
    std::string partialPath_;  // empty while the file has no name
    int descriptor_ = -1;
    int error_ = 0;
};

}  // namespace render
