// Pixel buffers large enough that zero-filling them costs as much as rendering into them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "render/base/Error.h"

namespace render {

// An allocator whose vectors leave new elements uninitialised: every pixel is written anyway.
template <class T>
struct NoFill : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoFill<U>;
    };
    NoFill() = default;
    template <class U>
    NoFill(const NoFill<U>&) {}

    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        if constexpr (sizeof...(Arguments) == 0) {
            ::new (static_cast<void*>(place)) U;
        } else {
            ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
        }
    }
};

// Resizes a vector of count elements, or says what could not be had and how much: running out
// of memory is the job asking too much, not a fault.
template <class Vector>
void resizeOrRefuse(Vector& vector, std::size_t count, const char* what) {
    using Element = typename Vector::value_type;
    try {
        if (count > vector.max_size()) {
            throw std::bad_alloc();
        }
        vector.resize(count);
    } catch (const std::bad_alloc&) {
        const double megabytes = double(count) * sizeof(Element) / 1048576.0;
        char amount[64];
        std::snprintf(amount, sizeof amount, "%.0f MB", megabytes);
        throw RenderError(std::string("out of memory: ") + amount + " for " + what);
    }
}

}  // namespace render
