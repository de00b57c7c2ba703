// memory.h: allocation that does not unwind.
//
// A std::pmr::memory_resource throws std::bad_alloc when it runs out, as its
// interface demands. Code that must turn that into the error OutOfMemory,
// or that must not unwind at all, allocates through tryAllocate:
//
//   auto* p = static_cast<char*>(tryAllocate(mem, n, 1));
//   if (p == nullptr) return Error::OutOfMemory;
//
// Code that grows std::pmr containers runs the growing part inside
// catchOutOfMemory, which ends the unwinding there:
//
//   TRY(catchOutOfMemory([&] { out.append(piece); }));
//   return catchOutOfMemory([&]() -> Result<Fields> { ...; return fields; });
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "support/error.h"

namespace mk {

// Allocates from any resource without unwinding: null when it is exhausted.
void* tryAllocate(std::pmr::memory_resource& mem, size_t bytes, size_t alignment = alignof(std::max_align_t)) noexcept;

namespace detail {
template <class R>
struct AsResult {
    using type = Result<R>;
};
template <>
struct AsResult<void> {
    using type = Status;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Runs `f` and returns what it returns as a Result (Status for void). An
// exhausted resource (std::bad_alloc) ends as OutOfMemory made on the
// caller's line; so does a container asked to outgrow its size type
// (std::length_error), which only a size no memory could hold reaches.
template <class F>
auto catchOutOfMemory(F&& f, ErrorOrigin origin = MK_ORIGIN_HERE) ->
    typename detail::AsResult<std::invoke_result_t<F&>>::type {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const std::bad_alloc&) {
        return {Error::OutOfMemory, origin};
    } catch (const std::length_error&) {
        return {Error::OutOfMemory, origin};
    }
}

}  // namespace mk
