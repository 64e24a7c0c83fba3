// Running a job: the lens loaded with its parameters, the frames rendered one by one from
// their sources into their files, and the summary line.
#pragma once

#include "render/job/Job.h"

namespace render {

// Renders the job; throws RenderError for anything that stops it, with the option it concerns.
void runJob(const Job& job);

}  // namespace render
