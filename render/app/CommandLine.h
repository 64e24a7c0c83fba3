// The command line: every option, its help and its strict parsing, into a Job.
#pragma once

#include <optional>

#include "render/job/Job.h"

namespace render {

// The job the command line describes. Returns nothing when the command line asked for help,
// which has then been printed; throws RenderError for anything malformed.
std::optional<Job> jobFromCommandLine(int argc, char** argv);

}  // namespace render
