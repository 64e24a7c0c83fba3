// Where files are: the folder a path names, and the files that travel with the renderer.
#pragma once

#include <string>

namespace render {

// The folder part of path, with its trailing separator ("./" for a bare name).
std::string folderOf(const std::string& path);
// Folder of the running executable, with a trailing separator.
std::string executableFolder();
// A file that travels with the renderer: beside it in a build folder, or in lib/corvala/ of
// the prefix it is installed in, wherever that prefix has been moved.
std::string installedFile(const std::string& name);

}  // namespace render
