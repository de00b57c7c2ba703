// log_data.h: what the log page shows: one page of the first-parent
// history from a start commit, each row with the branches and tags that
// name its commit, and the page's rendering.
//
// The handler:
//
//   LogRefs refs = TRY(readLogRefs(repo, mem));          // once: labels and ETag
//   ... notModified(..., refsDigest(refs)) ...
//   LogPageData data = TRY(gatherLogPage(repo, refs, start));
//   Log3Context ctx = logPageContext(frame, refs, data, partial);
//   TRY(renderLogPage(mem, body, ctx));                  // or renderLogRows
//
// Every list lives in the handle's memory resource (the request's).
#pragma once

#include <array>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pages/commit_text.h"
#include "repo/git_repo.h"
#include "repo/refs.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/log3.h"

namespace mk {

inline constexpr size_t kLogPageSize = 50;

// The refs a log page reads, once per request: HEAD, the branches and the
// tags as the readers list them.
struct LogRefs {
    explicit LogRefs(std::pmr::memory_resource* r) : heads(r), tags(r) {}
    std::optional<git::ObjId> head;
    std::pmr::vector<git::Ref> heads;
    std::pmr::vector<git::Ref> tags;
};
Result<LogRefs> readLogRefs(git::GitRepo& repo, std::pmr::memory_resource* mem);

// 40 hex digits of a digest over HEAD and every branch and tag (label and
// id), for the page's entity tag: a new tag or branch, or a moved HEAD,
// changes the labels and so the page.
Result<std::array<char, 40>> refsDigest(const LogRefs& refs);

// The labels of each commit that a branch or tag names, built once per
// request: branches in getHeads order, then tags in getTags order. A tag
// names a commit when it is one, when packed-refs records the commit it
// peels to, or when it is an annotated tag of a commit; tags of trees,
// blobs, tags and missing objects label nothing.
struct CommitLabels {
    explicit CommitLabels(std::pmr::memory_resource* r) : branches(r), tags(r) {}
    std::pmr::vector<Log3Label> branches;
    std::pmr::vector<Log3Label> tags;
};
using LabelMap = std::pmr::unordered_map<git::ObjId, CommitLabels, git::ObjIdHash>;
Result<LabelMap> buildLabelMap(git::GitRepo& repo, const LogRefs& refs);

struct LogPageData {
    explicit LogPageData(std::pmr::memory_resource* r) : rows(r), labels(r) {}
    std::pmr::vector<Log3Row> rows;
    std::optional<git::ObjId> next;  // the first parent of a full page's last row
    LabelMap labels;                 // the rows' labels point into it
};

// Up to `pageSize` rows from `start` along first parents. A commit of the
// chain that is missing is an error (MissingGitObject), never a short page.
Result<LogPageData> gatherLogPage(git::GitRepo& repo, const LogRefs& refs, const git::ObjId& start,
                                  size_t pageSize = kLogPageSize);

// The message up to its first line feed.
std::string_view messageLine(std::string_view message);

// What a row of a list (the log, a file's history, the branches) shows of
// a commit: the first line of its message, its author's name and address,
// each cut at its bound (pages/commit_text.h), the same on every list, and
// marked so; in `mem`.
struct CommitRowTexts {
    std::string_view subject;
    std::string_view name;
    std::string_view email;
    std::string_view avatar;  // the whole address: its avatar is the commit page's
};
Result<CommitRowTexts> commitRowTexts(std::pmr::memory_resource& mem, const git::Commit& commit);

Log3Context logPageContext(const RepoPageFrame& frame, const LogRefs& refs, const LogPageData& data, bool partial);

// The whole page, or (the answer to htmx) "<!DOCTYPE html>", a line feed
// and the rows' tbody alone.
Status renderLogPage(std::pmr::memory_resource& alloc, Writer& w, const Log3Context& ctx);
Status renderLogRows(std::pmr::memory_resource& alloc, Writer& w, const Log3Context& ctx);

}  // namespace mk
