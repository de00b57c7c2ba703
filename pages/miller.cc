// miller.cc: /{repo}/miller/{ref}/: the column browser. The page carries a
// loader only; each column (an htmx request for
// /{repo}/miller/{ref}/{tree id}?name=...&prefix=...) lists one tree.
#include "pages/miller_data.h"
#include "pages/repo_pages.h"
#include "server/guards.h"
#include "support/encode.h"
#include "support/memory.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// The value of the first query pair named `name`, as it stands (not
// decoded); none when no pair has that name. Pairs are split as parseForm
// splits them: on "&", empty pieces skipped, a piece without "=" a name
// with an empty value.
std::optional<std::string_view> rawQueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        if (piece.substr(0, eq) != name) continue;
        return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    }
    return std::nullopt;
}

bool isTreeIdText(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!isHexDigit(c)) return false;
    return true;
}

Status millerColumn(const RepoPageArgs& args, const RefTarget& ref) {
    setRoute("/{repo}/miller/{ref}/{oid}");
    std::optional<std::string_view> oid = args.path.next();
    if (!oid || !isTreeIdText(*oid)) return fail(args.body, 404);

    // The values stay as the request carried them: the column decodes them
    // once where it shows them and hands them on encoded, so a name with
    // "%", "+", "&" or "#" reaches the next column intact.
    std::string_view query = args.request.query();
    if (query.starts_with('?')) query.remove_prefix(1);
    const std::optional<std::string_view> name = rawQueryValue(query, "name");
    const std::optional<std::string_view> prefix = rawQueryValue(query, "prefix");
    if (!name || !prefix) return fail(args.body, 404);

    std::array<char, 26> uuid;
    TRY(notModified(args.request, args.response, {buildVersion, etagUserPart(args.user, uuid), *oid, *name, *prefix}));

    // Upper-case digits pass the check above but name no object.
    const std::optional<git::ObjId> id = git::ObjId::fromHex(*oid);
    std::optional<MillerColumn> column;
    if (id) column = TRY(gatherMillerColumn(args.repo, *id));
    if (!column) return respond404(args.body, args.mem, args.response, args.user);

    // The prefix is the column's own folder, a "/" before each level: the
    // plain listing of a column cut short is that folder's.
    std::pmr::string folderPath(&args.mem);
    if (column->notShown != 0) {
        std::string_view path = TRY(decodeSegment(args.mem, *prefix));
        if (path.starts_with('/')) path.remove_prefix(1);
        TRY(catchOutOfMemory([&] {
            folderPath.assign(path);
            if (!folderPath.empty()) folderPath.push_back('/');
        }));
    }
    const Miller3HxContext ctx = millerColumnContext(args.pageRepo, ref.text, *column, *name, *prefix, folderPath);
    TRY(htmlPage(args.response, "miller_hx"));
    return renderMillerColumn(args.mem, args.body, ctx);
}

}  // namespace

Status handler_repo_miller(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    const RefTarget& ref = *args.ref;
    TRY(args.response.headers.addHeader("vary", "hx-request"));

    const std::optional<std::string_view> hx = args.request.headers.getHeader("hx-request");
    if (hx && *hx == "true") return millerColumn(args, ref);

    // Not a need of the row: a column's request ("hx-request") carries a
    // query; only the whole page refuses one, after the "vary" is set.
    TRY(ensureNoQuery(args.request, args.body));
    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    const Miller3Context ctx = millerPageContext(frame, ref.commit->tree);
    TRY(htmlPage(args.response, "miller"));
    return renderMillerPage(args.mem, args.body, ctx);
}

}  // namespace mk
