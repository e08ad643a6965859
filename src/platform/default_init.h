#pragma once
// A vector whose resize() leaves new elements of trivial types unset, for
// buffers that are grown by a stretch and then filled: zeroing the stretch
// first would write every byte twice.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarry::platform {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>& /*other*/) noexcept {}

    // Default-initialisation: no value for trivial types.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using DefaultInitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace quarry::platform
