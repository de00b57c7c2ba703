#include "repo/git_repo.h"

namespace mk {

GitRepo initGitRepo(std::pmr::memory_resource& mem, int dir) { return GitRepo{&mem, dir}; }

Status loadMailmap(GitRepo&) { return {}; }

void deinitGitRepo(GitRepo& repo) { repo = GitRepo{}; }

}  // namespace mk
