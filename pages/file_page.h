// file_page.h: what the history and blame pages share before they read
// anything of their own: the {ref} segment and the path, the redirects of
// an empty path and of a path that names no file, the 404 page. Their rows
// in the repository table ask for it, and the page finds it in
// `args.file`:
//
//   const FilePage& file = *args.file;
//   ... file.at.ref, file.at.decodedPath, file.at.segments, file.blob ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pages/repo.h"
#include "support/writer.h"

namespace mk {

// How large a file the blob and blame pages show. Past it (in bytes, or in
// lines as blobLineCount counts them), both answer a short page that links
// the plain file: a page costs some hundred bytes a line and a blame far
// more, so a push of a few kilobytes (megabytes of "\n" packed small) would
// otherwise hold a worker for minutes and the server's memory by the
// gigabyte. About what other hosts show before they offer the raw file.
struct ShownFileBound {
    uint64_t bytes;
    uint64_t lines;
};
inline constexpr ShownFileBound kShownFileBound{uint64_t(5) << 20, 50000};

// The bound in force: kShownFileBound, or the one the environment variable
// MK_SHOWN_FILE_BOUND gave the process at start ("BYTES,LINES", decimal;
// tests set a small one, benchmarks a large one). A value of another form
// is logged at start and kShownFileBound holds.
const ShownFileBound& shownFileBound();

// What the rows of a file cost the blob and blame pages: each line's text
// escaped, and at most this much of markup around it (a row's tags, its
// number written three times).
inline constexpr uint64_t kFileRowBytes = 128;

// What the blob and blame pages may write of a file's rows: what the rows of
// a file at `bound` write when it is plain text. A file whose text escapes
// to more (a few megabytes of "<" and "&" write five times their size) is
// past it, as a plain file that writes as much would be past the bound.
uint64_t filePageBytes(const ShownFileBound& bound);

// Counts the lines of a file as blobLineCount does (an unended last line is
// one) and what their rows cost a page, while the file passes through it a
// piece at a time, holding at most the few bytes of a character cut by the
// end of a piece: the count is the same however the file is cut.
class FileRowsCost final : public Writer {
  public:
    Status write(std::string_view bytes) override;
    uint64_t lines() const { return newlines_ + (unended_ ? 1 : 0); }
    // kFileRowBytes a line, and each line's text escaped.
    uint64_t bytes() const;

  private:
    void countText(std::string_view text);
    uint64_t newlines_ = 0;
    uint64_t text_ = 0;
    bool unended_ = false;
    // The start of a character the last piece cut, and how long it is.
    char held_[4] = {};
    size_t heldSize_ = 0, heldWants_ = 0;
};

// Whether the blob `id` is past `bound`, decided from its size first and,
// only when that is within it, from its lines and what their rows cost
// (past filePageBytes), read a piece at a time: a file over the bound is
// never read whole.
Result<bool> fileTooLargeToShow(git::GitRepo& repo, const git::ObjId& id, const ShownFileBound& bound);

// "../../tree/" + REF + "/": from /{repo}/PAGE/{ref}/ to the tree root.
std::string treeLinkRelative(std::string_view ref);
// "/" + NAME + "/tree/" + REF + "/" + PATH. REF is percent-encoded as one
// segment (its "/" too) and PATH segment by segment, so the text never
// holds CR or LF and goes into a `Location` as it is; NAME is the map's own
// and written as it stands.
std::string treeLinkAbsolute(std::string_view name, std::string_view ref, std::string_view path);

struct FilePage {
    RefAndPath at;
    git::PathTarget blob;  // what the path names: a file, a symbolic link
};

// From the {ref} segment and the path: an empty path is 303 to
// treeLinkRelative; a path with an empty segment (a final "/" after a file
// name, "a//b") is the 404 page, as a path naming nothing; a folder or a
// submodule is 303 to treeLinkAbsolute. Every answer given here comes back
// as `answered()`.
Result<FilePage> resolveFilePage(const RepoPageArgs& args, RefAndPath at);

}  // namespace mk
