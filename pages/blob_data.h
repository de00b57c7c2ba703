// blob_data.h: what the blob page shows of one file, and the page's
// rendering, so that the tree route's handler only resolves the ref and the
// path, checks access and the ETag, and its file view (pages/blob.cc) only
// gathers the blob and calls these.
//
// The file view, once the path walk reached a blob:
//
//   BlobPageData data = TRY(gatherBlobPage(repo, blobId));
//   auto crumbs = makeCrumbs(mem, entry.name, decodedPath);   // pages/repo_frame.h
//   Blob3Context ctx = blobPageContext(frame, commitId, decodedPath, crumbs, data);
//   response "content-type: text/html", "x-page: blob"
//   TRY(renderBlobPage(mem, body, ctx));
//
// There is no test for binary content: every blob is shown as lines, and
// the escaper writes U+FFFD for bytes that are not UTF-8. The file view
// gathers only files within the shown bound (pages/file_page.h); the page
// holds no list of lines and, past kBlobInMemory, not the file either, so
// that a bound raised far still costs bounded memory.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/fd.h"
#include "support/writer.h"
#include "templates/context/blob3.h"

namespace mk {

// Files up to this size are read into the request's memory; larger ones go
// from the object store to a private file, mapped and read as the page is
// written. A page's worth of the largest files people read as text (a long
// generated source, a lock file) stays in memory.
inline constexpr uint64_t kBlobInMemory = uint64_t(4) << 20;

// The number of lines of `content`: the pieces between "\n" bytes (a "\r"
// before one stays in its line), an empty piece after the last "\n" being
// no line, so an empty blob has none. Line numbers are 32-bit: a blob of
// 2^32 - 1 lines or more is cut at 2^32 - 2. `passed` as in Blob3Lines.
uint32_t blobLineCount(std::string_view content, Blob3Lines::Passed passed = nullptr);

// The lines of `content`, numbered from 1, pointing into it.
Blob3Lines blobLines(std::string_view content, Blob3Lines::Passed passed = nullptr);

// One file's bytes for the page. `content` is in the request's memory, or
// in `mapping`, a private copy of the file that nobody else can open; the
// pages of the mapping that the page has written are let go as it goes.
struct BlobPageData {
    std::string_view content;
    Blob3Lines lines;
    Mapping mapping;
    // What the page's rows of the file cost (FileRowsCost, pages/file_page.h).
    uint64_t rowsBytes = 0;
};

// Reads blob `blobId` (MissingGitObject or WrongGitObjectType as
// GitRepo::getBlob): a blob of up to `inMemory` bytes is read whole, a
// larger one is written a piece at a time (GitRepo::writeBlob) to a file
// and mapped; either is read once more for what its rows cost. Errors of
// the file come by their errno names.
Result<BlobPageData> gatherBlobPage(git::GitRepo& repo, const git::ObjId& blobId,
                                    uint64_t inMemory = kBlobInMemory);

// The context over the gathered values, which must outlive it. The language
// is chosen from `decodedPath` (none is ""); the last crumb becomes
// `crumbs_last` and the others `crumbs`.
Blob3Context blobPageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, const BlobPageData& data);

// "<!DOCTYPE html>", a line feed and the page. The first failed write (or
// OutOfMemory from `alloc`) ends it and is returned; what was written stays.
Status renderBlobPage(std::pmr::memory_resource& alloc, Writer& w, const Blob3Context& ctx);

}  // namespace mk
