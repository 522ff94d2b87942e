#pragma once

// Bytes whose growth leaves the new room unwritten, so that a body read into it is
// written once, by the read, and memory never written stays unmapped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace framework {

template <class T>
struct UninitializedAllocator {
    using value_type = T;

    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(UninitializedAllocator<U> const&) noexcept
    {
    }

    T* allocate(std::size_t count) { return std::allocator<T> {}.allocate(count); }
    void deallocate(T* data, std::size_t count) noexcept { std::allocator<T> {}.deallocate(data, count); }

    // A value made without arguments is left as the memory holds it.
    template <class U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(UninitializedAllocator, UninitializedAllocator) noexcept { return true; }
};

using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

} // namespace framework
