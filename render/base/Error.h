// What the user got wrong: an option, a file, a resource the job asks too much of. Every part of
// the renderer throws this one type; it ends the run with one line and exit status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace render {

struct RenderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An image larger than the pixel budget: the command line adds how to raise the budget.
struct OverPixelBudget : RenderError {
    using RenderError::RenderError;
};

}  // namespace render
