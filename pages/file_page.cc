// file_page.cc: the path of the history and blame pages, and what a file's
// rows cost the blob and blame pages.
#include "pages/file_page.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "pages/page_budget.h"
#include "server/guards.h"
#include "support/encode.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"
#include "templates/lib/escape.h"

namespace mk {

namespace {

ShownFileBound readShownFileBound() {
    return envValue<ShownFileBound>(
        "MK_SHOWN_FILE_BOUND", kShownFileBound,
        [](std::string_view s) -> std::optional<ShownFileBound> {
            const size_t comma = s.find(',');
            if (comma == std::string_view::npos) return std::nullopt;
            Result<uint64_t> bytes = parseDigitsU64(s.substr(0, comma));
            Result<uint64_t> lines = parseDigitsU64(s.substr(comma + 1));
            if (!bytes || !lines) return std::nullopt;
            return ShownFileBound{*bytes, *lines};
        },
        "BYTES,LINES",
        strCat("the files shown stay within ", kShownFileBound.bytes, " bytes and ", kShownFileBound.lines, " lines"));
}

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

uint64_t filePageBytes(const ShownFileBound& bound) {
    const uint64_t rows = bound.lines > UINT64_MAX / kFileRowBytes ? UINT64_MAX : bound.lines * kFileRowBytes;
    return rows > UINT64_MAX - bound.bytes ? UINT64_MAX : bound.bytes + rows;
}

namespace {

// How many bytes at the end of `text` are the start of a character it cuts
// short (0 when none), and how long that character is.
std::pair<size_t, size_t> cutCharacter(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const size_t wants = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return wants > back ? std::pair{back, wants} : std::pair{size_t(0), size_t(0)};
    }
    return {0, 0};
}

}  // namespace

Status FileRowsCost::write(std::string_view bytes) {
    if (bytes.empty()) return {};
    unended_ = bytes.back() != '\n';
    // The escaper reads a character whole: one cut by the end of the last
    // piece is counted once its continuation bytes are here (or something
    // else comes instead, which the escaper would also meet).
    if (heldSize_ > 0) {
        while (heldSize_ < heldWants_ && !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80) {
            held_[heldSize_++] = bytes[0];
            bytes.remove_prefix(1);
        }
        if (heldSize_ < heldWants_ && bytes.empty()) return {};
        text_ += vimo::escapedSize(std::string_view(held_, heldSize_));
        heldSize_ = 0;
    }
    for (size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
        text_ += vimo::escapedSize(bytes.substr(0, nl));
        ++newlines_;
        bytes.remove_prefix(nl + 1);
    }
    const auto [cut, wants] = cutCharacter(bytes);
    text_ += vimo::escapedSize(bytes.substr(0, bytes.size() - cut));
    std::copy(bytes.end() - cut, bytes.end(), held_);
    heldSize_ = cut;
    heldWants_ = wants;
    return {};
}

uint64_t FileRowsCost::bytes() const {
    const uint64_t held = heldSize_ > 0 ? vimo::escapedSize(std::string_view(held_, heldSize_)) : 0;
    return text_ + held + lines() * kFileRowBytes;
}

Result<bool> fileTooLargeToShow(git::GitRepo& repo, const git::ObjId& id, const ShownFileBound& bound) {
    if (TRY(repo.getObjectSize(id)) > bound.bytes) return true;
    FileRowsCost cost;
    TRY(repo.writeBlob(id, cost));
    return cost.lines() > bound.lines || !PageBudget(filePageBytes(bound)).draw(cost.bytes());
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
