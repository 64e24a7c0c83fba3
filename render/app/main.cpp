// corvala-render: a command-line renderer that hosts a lens library exactly as a production
// renderer would, and renders the built-in scene, or a source (a panorama, fisheye, dual
// fisheye or cube map, one or a sequence), through one of its lenses.
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "render/app/CommandLine.h"
#include "render/app/Progress.h"
#include "render/app/RunJob.h"
#include "render/base/Platform.h"
#include "render/base/SafeFiles.h"

namespace {

using namespace render;

constexpr int badInput = 2;

// One line on standard error: control characters escaped, a runaway message cut.
void printError(const std::string& message) {
    Progress::clearShown();
    const std::string line = printable(message, 1000);
    std::fprintf(stderr, "corvala-render: error: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        platform::returnLargeBlocks();
        installFileSafety();
        const std::optional<Job> job = jobFromCommandLine(argc, argv);
        if (job) {  // else the help was asked for, and printed
            runJob(*job);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return badInput;
    } catch (const std::exception& error) {
        printError(error.what());
        return badInput;
    }
}
