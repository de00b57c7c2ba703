// file_page.cc: the path of the history and blame pages.
#include "pages/file_page.h"

#include "server/guards.h"
#include "support/encode.h"

namespace mk {

namespace {

Status redirect(Response& response, const std::string& location) {
    response.status = 303;
    TRY(response.headers.addHeader("location", location));
    return Error::HttpNoOp;
}

}  // namespace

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

Result<FilePage> resolveFilePage(const RepoPageArgs& args) {
    RefAndPath at = TRY(resolveRefAndPath(args));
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
