/*
 * Splits a path into its folder and its extension, taking either slash as a separator, and finds
 * the files that ship with the renderer by looking beside the running executable first and then in
 * the lib folder of its install prefix.
 */
#include "render/base/Paths.h"

#include <cctype>
#include <fstream>

#include "render/base/Platform.h"

namespace render {

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    // For "out/a.png" the last separator is at 3, so the folder is "out/"; a name with no
    // separator gives "./".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::size_t extensionDot(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    // A dot before the last separator belongs to a folder: "v1.2/file" has its dot at 2 and its
    // slash at 4, so it yields the path's size and no extension.
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path.size()
                                                                                   : dot;
}

std::string lowerExtension(const std::string& path) {
    const size_t dot = extensionDot(path);
    if (dot == path.size()) {
        return {};
    }
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    // Each synonym collapses to one spelling, so callers compare against a single form.
    if (extension == "jpeg") {
        return "jpg";
    }
    if (extension == "tiff") {
        return "tif";
    }
    return extension;
}

std::string executableFolder() {
    return folderOf(platform::executablePath());
}

std::string installedFile(const std::string& name) {
    const std::string beside = executableFolder() + name;
    const std::string installed = executableFolder() + "../lib/corvala/" + name;
    // The copy beside the executable wins unless it fails to open and the installed one opens;
    // when neither opens, the beside path comes back.
    return !std::ifstream(beside) && std::ifstream(installed) ? installed : beside;
}

}  // namespace render
