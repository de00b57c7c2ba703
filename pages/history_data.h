// history_data.h: the commits that changed one file, as an id list and as
// the history page's rows, and the page's rendering.
//
// The handler, once the path named a file (pages/file_page.h):
//
//   LogRefs refs = TRY(readLogRefs(repo, mem));              // labels and ETag
//   std::pmr::string ids = TRY(revListAll(repo, start, segments));
//   text/plain: ids as they stand
//   HistoryPageData data = TRY(gatherHistoryRows(repo, refs, ids));
//   History3Context ctx = historyPageContext(frame, ...);
//   TRY(renderHistoryPage(mem, body, ctx));
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/log_data.h"
#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/history3.h"

namespace mk {

// What a history walk read, for tests and benchmarks: commits read from
// the object store (the others came from the commit-graph), folders read,
// and steps a changed-path filter settled without reading anything.
struct HistoryWalkCounts {
    uint64_t steps = 0;
    uint64_t commitsRead = 0;
    uint64_t treesRead = 0;
    uint64_t filtered = 0;
};

// One line per commit that changed the file at `segments` (already decoded,
// none empty), newest first: 40 hex digits and "\n". The walk follows first
// parents from `start` to the root; a commit is listed when the file's entry
// (id and mode) differs from its first parent's, when only one of the two
// has it, and the root when it has it. A path that ends at a folder, or
// passes through a file, names no entry.
//
// A step takes the commit's root tree and first parent from the
// repository's commit-graph where it holds the commit (a graph older than
// the refs holds the older commits only; a damaged one is none), and reads
// the commit otherwise. A commit whose changed-path filter rules out the
// path (or one of its folders), or whose root tree is its parent's, is
// passed over unread; any other step compares the parent's folders down
// the path with those of the last commit read, which holds the same entry,
// and stops at the first equal pair. A commit or tree of the chain that is
// missing is MissingGitObject.
Result<std::pmr::string> revListAll(git::GitRepo& repo, const git::ObjId& start,
                                    std::span<const std::string_view> segments, HistoryWalkCounts* counts = nullptr);

// A decoded path split on "/" into revListAll's segments, for callers that
// hold the path whole (benchmarks, tests); views into `path`.
std::vector<std::string_view> historySegments(std::string_view path);

// The labels of the history rows: the branches and the tags whose own ref
// id is the commit, in getHeads and getTags order. An annotated tag, whose
// ref names the tag object, labels no commit.
LabelMap ownIdLabels(std::pmr::memory_resource* mem, const LogRefs& refs);

struct HistoryPageData {
    explicit HistoryPageData(std::pmr::memory_resource* r) : rows(r), labels(r) {}
    std::pmr::vector<History3Row> rows;
    LabelMap labels;  // the rows' labels point into it
};

// A row per line of `ids` (revListAll's list), each commit read once.
Result<HistoryPageData> gatherHistoryRows(git::GitRepo& repo, const LogRefs& refs, std::string_view ids);

History3Context historyPageContext(const RepoPageFrame& frame, const git::ObjId& commit, const git::ObjId& head,
                                   std::string_view decodedPath, std::span<const RepoPageCrumb> crumbs,
                                   const HistoryPageData& data);

// "<!DOCTYPE html>", a line feed and the page.
Status renderHistoryPage(std::pmr::memory_resource& alloc, Writer& w, const History3Context& ctx);

}  // namespace mk
