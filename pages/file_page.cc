// file_page.cc: the path of the history and blame pages.
#include "pages/file_page.h"

#include <algorithm>
#include <cstdlib>

#include "server/guards.h"
#include "support/encode.h"
#include "support/log.h"
#include "support/parse.h"

namespace mk {

namespace {

ShownFileBound readShownFileBound() {
    const char* text = std::getenv("MK_SHOWN_FILE_BOUND");
    if (text == nullptr || *text == '\0') return kShownFileBound;
    const std::string_view s(text);
    const size_t comma = s.find(',');
    if (comma != std::string_view::npos) {
        Result<uint64_t> bytes = parseDigitsU64(s.substr(0, comma));
        Result<uint64_t> lines = parseDigitsU64(s.substr(comma + 1));
        if (bytes && lines) return ShownFileBound{*bytes, *lines};
    }
    log::warning("MK_SHOWN_FILE_BOUND is not BYTES,LINES: the files shown stay within ", kShownFileBound.bytes,
                 " bytes and ", kShownFileBound.lines, " lines");
    return kShownFileBound;
}

// Counts lines as blobLineCount does (an unended last line is one) while
// the blob passes through it, holding none of it.
class LineCounter final : public Writer {
  public:
    Status write(std::string_view bytes) override {
        if (bytes.empty()) return {};
        newlines_ += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        unended_ = bytes.back() != '\n';
        return {};
    }
    uint64_t lines() const { return newlines_ + (unended_ ? 1 : 0); }

  private:
    uint64_t newlines_ = 0;
    bool unended_ = false;
};

Status redirect(Response& response, const std::string& location) {
    response.status = 303;
    TRY(response.headers.addHeader("location", location));
    return answered();
}

}  // namespace

namespace {

// Read as the process starts, before main and any thread: a value of the
// wrong form is logged then, not at the first page.
const ShownFileBound gShownFileBound = readShownFileBound();

}  // namespace

const ShownFileBound& shownFileBound() { return gShownFileBound; }

Result<bool> fileTooLargeToShow(git::GitRepo& repo, const git::ObjId& id, const ShownFileBound& bound) {
    if (TRY(repo.getObjectSize(id)) > bound.bytes) return true;
    LineCounter counter;
    TRY(repo.writeBlob(id, counter));
    return counter.lines() > bound.lines;
}

std::string treeLinkRelative(std::string_view ref) {
    std::string out = "../../tree/";
    appendUrlencodedComponent(out, ref);
    out.push_back('/');
    return out;
}

std::string treeLinkAbsolute(std::string_view name, std::string_view ref, std::string_view path) {
    std::string out = "/";
    out.append(name).append("/tree/");
    appendUrlencodedComponent(out, ref);
    out.push_back('/');
    appendUrlencodedSegments(out, path);
    return out;
}

Result<FilePage> resolveFilePage(const RepoPageArgs& args, RefAndPath at) {
    if (at.decodedPath.empty()) return redirect(args.response, treeLinkRelative(at.ref.text)).error();
    if (at.emptyInside) return respond404(args.body, args.mem, args.response, args.user).error();
    std::optional<git::PathTarget> target = TRY(git::walkTreePath(args.repo, at.ref.commit->tree, at.segments));
    if (!target) return respond404(args.body, args.mem, args.response, args.user).error();
    if (target->type == git::ObjectType::tree || target->type == git::ObjectType::commit)
        return redirect(args.response, treeLinkAbsolute(repoName(args.entry), at.ref.text, at.decodedPath)).error();
    // The walk stops at an empty segment: "f.txt/" would reach the file
    // while git and the history walk see no such path.
    for (std::string_view seg : at.segments)
        if (seg.empty()) return respond404(args.body, args.mem, args.response, args.user).error();
    return FilePage{std::move(at), *target};
}

}  // namespace mk
