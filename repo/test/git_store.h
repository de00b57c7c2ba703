// git_store.h: the server's reader of a repository that a test made with
// the real git, over its own memory.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <memory_resource>

#include "repo/git_repo.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::test {

// Counts the bytes a resource has handed out and not taken back.
class CountingResource final : public std::pmr::memory_resource {
  public:
    size_t inUse = 0, peak = 0;

  private:
    void* do_allocate(size_t n, size_t align) override {
        inUse += n;
        peak = std::max(peak, inUse);
        return std::pmr::new_delete_resource()->allocate(n, align);
    }
    void do_deallocate(void* p, size_t n, size_t align) override {
        inUse -= n;
        std::pmr::new_delete_resource()->deallocate(p, n, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// A store handle over a work tree's repository.
struct Store {
    explicit Store(const FixtureRepo& g)
        : dir(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), repo(&mem, dir.get()) {}
    std::pmr::monotonic_buffer_resource mem;
    FileDesc dir;
    git::GitRepo repo;
};

}  // namespace mk::test
