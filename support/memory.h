// memory.h: allocation that does not unwind.
//
// A std::pmr::memory_resource throws std::bad_alloc when it runs out, as its
// interface demands. Code that must turn that into the error OutOfMemory,
// or that must not unwind at all, allocates through tryAllocate:
//
//   auto* p = static_cast<char*>(tryAllocate(mem, n, 1));
//   if (p == nullptr) return Error::OutOfMemory;
#pragma once

#include <cstddef>
#include <memory_resource>

namespace mk {

// Allocates from any resource without unwinding: null when it is exhausted.
void* tryAllocate(std::pmr::memory_resource& mem, size_t bytes, size_t alignment = alignof(std::max_align_t)) noexcept;

}  // namespace mk
