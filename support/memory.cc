/*
 * Turns std::bad_alloc from the resource into null; any other exception terminates, through
 * noexcept.
 */
#include "support/memory.h"

#include <new>

namespace mk {

void* tryAllocate(std::pmr::memory_resource& mem, size_t bytes, size_t alignment) noexcept {
    try {
        return mem.allocate(bytes, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace mk
