// Where files are: the parts of a path, and the files that travel with the renderer. A path's
// folders are separated by a slash, or by a backslash on every platform (a name with a
// backslash in it is taken as a folder and a name on POSIX systems too, as Windows takes it).
#pragma once

#include <cstddef>
#include <string>

namespace render {

// The folder part of path, with its trailing separator ("./" for a bare name).
std::string folderOf(const std::string& path);
// Where the extension of path's file name starts (at its dot), or path's size if it has none.
std::size_t extensionDot(const std::string& path);
// The extension of path's file name in lower case, without the dot ("jpeg" as "jpg", "tiff"
// as "tif"); empty if it has none.
std::string lowerExtension(const std::string& path);
// Folder of the running executable, with a trailing separator.
std::string executableFolder();
// A file that travels with the renderer: beside it in a build folder, or in lib/corvala/ of
// the prefix it is installed in, wherever that prefix has been moved.
std::string installedFile(const std::string& name);

}  // namespace render
