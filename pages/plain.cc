// plain.cc: raw files and plain-text folder listings of a repository, at
// /{repo}/plain/{ref}/{path}.
//
// A folder lists as:
//   <repository name>\n
//   /<path>\n
//   <mode, 6 digits> <40-hex id> <size>\t<name>\n    one per entry, tree order
// where the size is the object's for files and links, 0 for folders and
// submodules.
#include <charconv>
#include <vector>

#include "pages/repo.h"
#include "public/mime.h"
#include "repo/refs.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// Repository files are served on the site's own origin: a sandboxed answer
// cannot run script as the site, whatever an uploaded HTML or SVG holds.
constexpr std::string_view kSandbox = "sandbox";

Status writeListing(ResponseBody& body, git::GitRepo& repo, std::string_view name, std::string_view filePath,
                    const git::Tree& tree) {
    TRY(body.write(name));
    TRY(body.write("\n/"));
    TRY(body.write(filePath));
    TRY(body.write("\n"));
    for (const git::TreeEntry& e : tree.entries) {
        char mode[6];
        std::string_view kind = e.mode.type == 100   ? "100"
                                : e.mode.type == 120 ? "120"
                                : e.mode.type == 40  ? "040"
                                : e.mode.type == 160 ? "160"
                                                     : "000";
        std::memcpy(mode, kind.data(), 3);
        for (int i = 0; i < 3; ++i) mode[3 + i] = static_cast<char>('0' + (e.mode.perm[i] & 7));
        uint64_t size = 0;
        if (e.mode.type == 100 || e.mode.type == 120) size = TRY(repo.getObjectSize(e.id));
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size);
        (void)ec;
        TRY(body.write(std::string_view(mode, 6)));
        TRY(body.write(" "));
        TRY(body.write(e.id.text()));
        TRY(body.write(" "));
        TRY(body.write(std::string_view(digits, static_cast<size_t>(end - digits))));
        TRY(body.write("\t"));
        TRY(body.write(e.name));
        TRY(body.write("\n"));
    }
    return {};
}

}  // namespace

Status handler_repo_plain(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    Request& request = args.request;
    ResponseBody& body = args.body;
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    git::GitRepo& repo = args.repo;
    const User* user = args.user;
    const RefAndPath& at = *args.at;
    const RefTarget& ref = at.ref;
    std::string_view filePath = at.decodedPath;
    const auto& segments = at.segments;
    std::optional<git::PathTarget> target = TRY(git::walkTreePath(repo, ref.commit->tree, segments));
    if (!target) return respond404(body, mem, response, user);

    std::array<char, 26> uuid;
    TRY(notModified(request, response,
                    {buildVersion, etagUserPart(user, uuid), ref.id.text(), git::objectTypeName(target->type),
                     filePath}));

    switch (target->type) {
        case git::ObjectType::blob: {
            setRoute("/{repo}/plain+blob/{ref}/{path}");
            if (auto type = mediaTypeOfName(filePath)) TRY(response.headers.addHeader("content-type", *type));
            TRY(response.headers.addHeader("x-page", "plain"));
            TRY(response.headers.addHeader("content-security-policy", kSandbox));
            // Straight from the object store to the body file: a client
            // that takes a large file slowly holds none of it in memory. A
            // file past what the server holds for an answer goes to the
            // client as it is read.
            body.streamWhenLarge();
            return repo.writeBlob(target->id, body);
        }
        case git::ObjectType::commit:
            setRoute("/{repo}/plain+commit/{ref}/{path}");
            return respond404(body, mem, response, user);
        case git::ObjectType::tree: {
            setRoute("/{repo}/plain+tree/{ref}/{path}");
            TRY(ensureTrailingSlashPath(mem, request.path()));
            const git::Tree* tree = TRY(repo.getTreeUnwrap(target->id, true));
            TRY(response.headers.addHeader("content-type", "text/plain; charset=utf-8"));
            TRY(response.headers.addHeader("x-page", "plain"));
            TRY(response.headers.addHeader("content-security-policy", kSandbox));
            // The listing is where the tree page sends a folder too wide for
            // one page, so it goes out whole however long it is.
            body.streamWhenLarge();
            return writeListing(body, repo, repoName(args.entry), filePath, *tree);
        }
        case git::ObjectType::tag: return Error::UnexpectedGitTag;
    }
    return Error::UnexpectedGitTag;
}

}  // namespace mk
