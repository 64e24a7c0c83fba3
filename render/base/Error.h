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

// Refuses an image of width x height pixels over the pixel budget, with the one message for
// it, led by lead ("\"x.png\": ").
inline void checkPixelBudget(const std::string& lead, long long width, long long height,
                             long long budget) {
    if (width * height > budget) {
        throw OverPixelBudget(lead + std::to_string(width) + "x" + std::to_string(height) +
                              " is more than the pixel budget of " + std::to_string(budget) +
                              " pixels");
    }
}

}  // namespace render
