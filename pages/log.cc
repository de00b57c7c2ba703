// log.cc: the log route, /{repo}/log/: the first-parent history, 50
// commits to a page, and the next 50 rows alone for htmx.
#include "pages/log_data.h"
#include "pages/repo_pages.h"
#include "repo/kept_dirs.h"
#include "server/forms.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// Exactly 40 hex digits, either case, as the lower-case id.
std::optional<git::ObjId> parseFrom(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    char lower[40];
    for (size_t i = 0; i < 40; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        lower[i] = c;
    }
    return git::ObjId::fromHex(std::string_view(lower, 40));
}

}  // namespace

Status handler_repo_log(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    std::string_view query = args.request.query();
    FormFields form = TRY(parseForm(mem, query.empty() ? query : query.substr(1)));
    // The refs are read once: for the labels and for the entity tag.
    LogRefs refs = TRY(readLogRefs(args.repo, &mem));
    followHeadSeen(args.entry, refs.head);
    if (!refs.head) return respond404(args.body, mem, response, args.user);
    git::ObjId start = *refs.head;
    if (std::optional<std::string_view> from = getFormValue(form, "from")) {
        std::optional<git::ObjId> id = parseFrom(*from);
        if (!id) return fail(args.body, 400);
        start = *id;
    }
    const std::optional<std::string_view> hx = args.request.headers.getHeader("hx-request");
    const bool partial = hx && *hx == "true";
    TRY(response.headers.addHeader("vary", "hx-request"));

    // Nothing is read past the refs before this: a revalidation costs no
    // commit. The refs' digest keeps labels and the HEAD mark current.
    std::array<char, 26> uuid;
    const std::array<char, 40> labels = TRY(refsDigest(refs));
    TRY(notModified(args.request, response,
                    {buildVersion, etagUserPart(args.user, uuid), start.text(), partial ? "true" : "false",
                     std::string_view(labels.data(), labels.size())}));

    const git::Commit* first = TRY(args.repo.getCommitFirstParent(start));
    // HEAD's own commit missing from a store at fault is the store's, for
    // the folder's look to name; a "from" that names nothing is the asker's.
    if (first == nullptr && start == *refs.head && partAtFault(args.repo.dir())) return Error::MissingGitObject;
    if (first == nullptr) {
        response.headers.removeHeader("etag");
        response.headers.removeHeader("cache-control");
        return respond404(args.body, mem, response, args.user);
    }
    LogPageData data = TRY(gatherLogPage(args.repo, refs, start));
    const RepoPageFrame frame = repoPageFrame(args);
    Log3Context ctx = logPageContext(frame, refs, data, partial);
    TRY(htmlPage(response, "log"));
    return partial ? renderLogRows(mem, args.body, ctx) : renderLogPage(mem, args.body, ctx);
}

}  // namespace mk
