// blob_data.h: what the blob page shows of one file, and the page's
// rendering, so that the tree route's handler only resolves the ref and the
// path, checks access and the ETag, and its file view (pages/blob.cc) only
// reads the blob and calls these.
//
// The file view, once the path walk reached a blob:
//
//   std::string_view content = TRY(repo.getBlob(blobId, false));
//   auto lines = splitBlobLines(mem, content);
//   auto crumbs = makeCrumbs(mem, entry.name, decodedPath);   // pages/repo_frame.h
//   Blob3Context ctx = blobPageContext(frame, commitId, decodedPath, crumbs, lines, content);
//   response "content-type: text/html", "x-page: blob"
//   TRY(renderBlobPage(mem, body, ctx));
//
// There is no size limit and no test for binary content: every blob is
// shown as lines, and the escaper writes U+FFFD for bytes that are not
// UTF-8.
#pragma once

#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/blob3.h"

namespace mk {

// The lines of `content`, split at every "\n" (kept out of the line; a
// "\r" before it stays), numbered from 1. An empty piece after the last
// "\n" is no line, so an empty blob has none. The lines point into
// `content`. A blob of 2^32 - 1 lines or more is cut there: line numbers
// are 32-bit.
std::pmr::vector<Blob3Line> splitBlobLines(std::pmr::memory_resource* mem, std::string_view content);

// The context over the given lists, which must outlive it. The language is
// chosen from `decodedPath` (none is ""); the last crumb becomes
// `crumbs_last` and the others `crumbs`.
Blob3Context blobPageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, std::span<const Blob3Line> lines,
                             std::string_view content);

// "<!DOCTYPE html>", a line feed and the page. The first failed write (or
// OutOfMemory from `alloc`) ends it and is returned; what was written stays.
Status renderBlobPage(std::pmr::memory_resource& alloc, Writer& w, const Blob3Context& ctx);

}  // namespace mk
