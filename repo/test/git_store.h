// git_store.h: the server's reader of a repository that a test made with
// the real git, over its own memory.
#pragma once

#include <fcntl.h>

#include <memory_resource>

#include "repo/git_repo.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::test {

// A store handle over a work tree's repository.
struct Store {
    explicit Store(const FixtureRepo& g)
        : dir(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), repo(&mem, dir.get()) {}
    std::pmr::monotonic_buffer_resource mem;
    FileDesc dir;
    git::GitRepo repo;
};

}  // namespace mk::test
