// commit_fixture.h: a history made by the real git whose commits change
// files in every way a diff can show: a root commit, content, mode, type
// (file to symbolic link, file to folder), deletions, a binary file, a
// submodule, a --no-ff merge, and names that need care (blanks, quotes,
// non-ASCII and invalid UTF-8, control characters, a leading dash, markup,
// a path longer than 255 bytes).
#pragma once

#include <string>
#include <vector>

#include "testlib/testlib.h"

namespace mk::test {

struct CommitFixture {
    std::vector<std::string> commits;  // every commit, oldest first
    std::string root;                  // the first commit
    std::string merge;                 // the --no-ff merge
    std::string longPath;              // a path of more than 255 bytes
};

// Builds the history in `repo` (a fresh work tree) on its branch "main".
CommitFixture makeCommitFixture(const FixtureRepo& repo);

// The first parent of `commit`, or the empty tree's id for a root commit:
// the old side git's diffs of the commit are taken against.
std::string diffOldSide(const FixtureRepo& repo, const std::string& commit);
// The lines of `text` that begin with a blank, each with its line feed: the
// summary lines of `git diff-tree --summary`.
std::string blankLedLines(const std::string& text);
// The fields of git's -z output.
std::vector<std::string> splitNul(const std::string& text);

}  // namespace mk::test
