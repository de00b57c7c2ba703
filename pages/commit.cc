// commit.cc: the commit route, /{repo}/commit/{hash}[SUFFIX][/PATH]: the
// commit page, and with a suffix after the 40 hex digits one of its plain
// forms (raw diff, stat, summary, diff, patch, JSON, raw text, tar
// archives).
#include <poll.h>

#include <cstring>
#include <memory>

#include "pages/commit_archive.h"
#include "pages/commit_data.h"
#include "pages/commit_json.h"
#include "pages/kept_results.h"
#include "pages/repo_pages.h"
#include "repo/diff.h"
#include "repo/refs.h"
#include "server/forms.h"
#include "server/guards.h"
#include "support/costly.h"
#include "support/departure.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first 40 bytes of the hash segment: hex digits of either case pass,
// anything else is a malformed request.
bool hashShaped(std::string_view seg) {
    if (seg.size() < 40) return false;
    for (size_t i = 0; i < 40; ++i) {
        if (!isHex(seg[i])) return false;
    }
    return true;
}

// A path filter that git would take for something outside the tree (".",
// "..", an absolute path), or that no argument can carry (a NUL byte),
// names no file of the commit: such a filter gets the 404 page before git
// is asked, as one that matches nothing does.
bool filterInTree(std::string_view filter) {
    if (filter.starts_with('/') || filter.find('\0') != std::string_view::npos) return false;
    while (!filter.empty()) {
        const size_t slash = filter.find('/');
        const std::string_view seg = filter.substr(0, slash);
        if (seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) break;
        filter.remove_prefix(slash + 1);
    }
    return true;
}

// An archive may take seconds of CPU on a large tree, and a small one is
// made whole before its first byte leaves: it stops as soon as its client
// has gone (a reset, or a close), as a page's git run does; a client that
// only shut its side gets it (support/departure.h). Asking the socket
// costs a system call, so it is asked once per kCheckEvery bytes.
class ClientWatch final : public Writer {
  public:
    ClientWatch(Writer& inner, const ResponseBody& body, int socket)
        : inner_(inner), body_(body), socket_(socket), departure_(socket) {}
    Status write(std::string_view bytes) override {
        sinceCheck_ += bytes.size();
        if (socket_ >= 0 && sinceCheck_ >= kCheckEvery) {
            sinceCheck_ = 0;
            pollfd p{socket_, departure_.events(body_.onWire()), 0};
            if (::poll(&p, 1, 0) > 0 && departure_.gone(p.revents, body_.onWire())) return Error::E_ECONNRESET;
        }
        return inner_.write(bytes);
    }

  private:
    static constexpr size_t kCheckEvery = 256 * 1024;
    Writer& inner_;
    const ResponseBody& body_;
    int socket_;
    ClientDeparture departure_;
    size_t sinceCheck_ = 0;
};

// Passes bytes on, remembering whether the last one ended a line.
class LastLineEnd final : public Writer {
  public:
    explicit LastLineEnd(Writer& inner) : inner_(inner) {}
    Status write(std::string_view bytes) override {
        if (!bytes.empty()) ended_ = bytes.back() == '\n';
        return inner_.write(bytes);
    }
    bool ended() const { return ended_; }

  private:
    Writer& inner_;
    bool ended_ = true;
};

// A plain form whose git was stopped at its CPU bound is not the commit's
// diff, and a tool that applies a .patch would take part of a change for
// all of it. While the answer is held, what git wrote is dropped and the
// visitor answered 503 with the reason, as a blame stopped so is: no part
// of it goes out (and no retry-after, since the next view meets the same
// bound). Once the answer is on the wire its 200 has gone, and only the
// transfer can tell: what went ends with a line that says the rest is
// missing, for a reader who looks, and the answer is cut, without its last
// chunk and with a reset, which every client takes for a failure. The run
// has logged it.
Status endCut(const RepoPageArgs& args, LastLineEnd& out, const git::RunBound& bound, Status ran) {
    if (ran || ran.error() != Error::ChildCpuBound) return ran;
    args.response.told = true;
    if (!args.body.onWire()) {
        TRY(args.body.dropHeld());
        return failWithMessage(args.body, 503,
                               strCat("git stopped at its bound of ", bound.cpu.count(),
                                      " s of CPU time for one view before this commit's diff was whole; no part of "
                                      "it is sent"));
    }
    if (!out.ended()) (void)out.write("\n");
    (void)out.write(strCat("[cut: git stopped at its bound of ", bound.cpu.count(),
                           " s of CPU time for one view; the rest of this commit's diff is not here]\n"));
    (void)args.body.flush();
    return ran;
}

// The writers a kept form's run writes through: to the answer and to the
// copy that is kept. They live on the heap, for a run past its deadline
// goes on after the request, its output then going to the copy alone.
class FormKeeper final : public git::RunKeeper {
  public:
    FormKeeper(Writer& answer, const std::optional<KeptKey>& key) : relay_(answer), key_(key), copy_(relay_, key_) {}
    Writer& out() { return copy_; }
    bool handOver(Writer*& rest) override {
        relay_.cut();
        rest = &copy_;
        return true;
    }
    void keep(std::string_view) override { copy_.keep(); }

  private:
    // The answer, until the request is no longer there to take it.
    class Relay final : public Writer {
      public:
        explicit Relay(Writer& inner) : inner_(&inner) {}
        Status write(std::string_view bytes) override { return inner_ != nullptr ? inner_->write(bytes) : Status(); }
        void cut() { inner_ = nullptr; }

      private:
        Writer* inner_;
    };
    Relay relay_;
    const std::optional<KeptKey> key_;
    KeepingWriter copy_;
};

// A commit's .stat, .diff and .patch never change: git's output is kept
// once a run of it ends whole, and a later view sends what was kept without
// running git (pages/kept_results.h) nor asking for a place among the
// costly, which everything the run reads first needs (the .patch's sizes of
// files). A run cut at its bound is not kept; one past its deadline is
// finished and kept after its visitor was told to come back.
template <class Run>
Status keptOrRun(const RepoPageArgs& args, const git::ObjId& id, std::string_view form, const git::RunBound& bound,
                 Run run) {
    const std::optional<KeptKey> key = keptKey(args.repo.dir(), id, form);
    if (key && TRY(sendKept(*key, args.body))) return {};
    TRY(admitRoute(args));
    LastLineEnd out(args.body);
    const auto keeper = std::make_shared<FormKeeper>(out, key);
    git::RunBound kept = bound;
    if (key) kept.keeper = keeper;
    const Status ran = run(keeper->out(), kept);
    if (ran) keeper->keep({});
    return endCut(args, out, bound, ran);
}

Status commitForm(const RepoPageArgs& args, std::string_view suffix, const git::ObjId& id,
                  const git::Commit& commit) {
    const std::optional<git::ObjId> parent =
        commit.parents.empty() ? std::nullopt : std::optional<git::ObjId>(commit.parents[0]);
    git::GitRepo& repo = args.repo;
    Response& response = args.response;
    const git::RunBound bound = gitRunBound(args);
    // Every form is a file to take whole, of whatever size the commit
    // makes it: none is cut at what the server holds for a page.
    args.body.streamWhenLarge();
    // Each form but the commit's own text and its .json reads every file
    // the commit changes: it is admitted among the costly before that, and
    // a form kept from an earlier run is sent without asking.
    if (suffix == ".diffraw") {
        TRY(admitRoute(args));
        TRY(response.headers.addHeader("content-type", kText));
        return git::getTreeDiffRaw(repo, args.body, id, parent);
    }
    // git's own forms go from its output to the body file as git writes
    // them, as a plain file goes from the store: a diff of any size holds
    // a pipe's worth of it at a time. A run that fails on the way answers
    // the error page; what it wrote is dropped with the body.
    if (suffix == ".stat") {
        TRY(response.headers.addHeader("content-type", kText));
        return keptOrRun(args, id, "stat", bound, [&](Writer& out, const git::RunBound& kept) {
            return git::getTreeDiffOnlyStat(repo.dir(), id, parent, out, kept);
        });
    }
    if (suffix == ".summary") {
        TRY(admitRoute(args));
        TRY(response.headers.addHeader("content-type", kText));
        return git::getTreeDiffSummary(repo, args.body, id, parent);
    }
    if (suffix == ".diff") {
        TRY(response.headers.addHeader("content-type", kText));
        return keptOrRun(args, id, "diff", bound, [&](Writer& out, const git::RunBound& kept) {
            return git::getTreeDiffOnlyDiff(repo.dir(), id, parent, out, kept);
        });
    }
    if (suffix == ".patch") {
        // git stops on such a commit after its first line, so the answer
        // says why before any of it is written; the .diff still holds the
        // changes.
        if (!git::formatPatchReadsHeader(commit.raw))
            return failWithMessage(args.body, 422,
                                   "git cannot write this commit as a patch: a parent line of its header is not one "
                                   "commit id. Its .diff holds its changes.");
        TRY(response.headers.addHeader("content-type", kText));
        // How renames are looked for follows from the commit and the bound
        // on the files shown alone: a kept patch is found before the sizes
        // of a commit's files are read to decide it, and the reading is
        // admitted among the costly, as git's run is.
        const ShownFileBound& shown = shownFileBound();
        return keptOrRun(args, id, strCat("patch within ", shown.bytes), bound,
                         [&](Writer& out, const git::RunBound& kept) -> Status {
                             const git::RenameSearch renames = TRY(renamesWithinBound(repo, id, parent, shown))
                                                                   ? git::RenameSearch::All
                                                                   : git::RenameSearch::Exact;
                             return git::getFormatPatch(repo.dir(), id, parent, out, kept, renames);
                         });
    }
    if (suffix == ".json") {
        const CommitSignature sig = TRY(getCommitSignature(commit, args.mem));
        TRY(response.headers.addHeader("content-type", "application/json; charset=utf-8"));
        TRY(writeCommitJson(args.body, commit, sig));
        return args.body.write("\n");
    }
    if (suffix == ".txt") {
        TRY(response.headers.addHeader("content-type", kText));
        return args.body.write(commit.raw);
    }
    if (suffix == ".tar" || suffix == ".tar.gz") {
        const bool gz = suffix == ".tar.gz";
        // An archive reads and compresses every file of the tree: a place
        // among the costly for as long as it is made (not while its send
        // waits on the client, see sendPaced), within the deadline of its
        // making.
        const CostlyPlace place = takeCostlyPlace("an archive");
        if (!place.taken()) return Error::NoCostlyPlace;
        TRY(response.headers.addHeader("content-type", gz ? "application/gzip" : "application/x-tar"));
        ClientWatch watch(args.body, args.body, args.request.connection ? args.request.connection->socket : -1);
        const std::chrono::milliseconds deadline = archiveDeadline();
        MakingDeadline out(watch, args.body, deadline);
        const Status made =
            writeCommitArchive(repo, out, commit, args.entry.hypen_name, gz ? Compression::Gzip : Compression::None);
        if (made || !out.passed()) return made;
        // Cut, whether its head has gone or not: a reset, which no client
        // takes for a whole archive. The warning is the one line of it.
        log::warning("archive of '", args.entry.name, "' at commit ", id.text(),
                     " cut: its making passed its deadline of ", deadline.count(), " ms after ", out.made(), " bytes, ",
                     std::chrono::duration_cast<std::chrono::milliseconds>(args.body.aside()).count(),
                     " ms of sending besides");
        response.told = true;
        response.abort = true;
        return Error::E_ECONNRESET;
    }
    return respond404(args.body, args.mem, response, args.user);
}

Status commitPage(const RepoPageArgs& args, FormFields& form, std::string_view commitid, const git::ObjId& id,
                  const git::Commit& commit) {
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    const std::string_view filter = TRY(decodeSegment(mem, args.path.rest()));
    if (!filterInTree(filter)) return respond404(args.body, mem, response, args.user);

    const std::optional<std::string_view> cookie = readDiffStyleCookie(args.request.headers.getHeader("cookie"));
    std::string_view styleText;
    if (std::optional<std::string_view> q = getFormValue(form, "diff")) styleText = *q;
    else if (cookie) styleText = *cookie;
    std::optional<DiffStyle> style = parseDiffStyle(styleText);
    if (!style) {
        if (!styleText.empty()) return fail(args.body, 400);
        style = DiffStyle::unified;
    }
    const std::string_view styleName = templateText(*style);

    // Nothing is run before this: a revalidation costs no git. The diff,
    // unless made already, is admitted among the costly as it is gathered.
    std::array<char, 26> uuid;
    TRY(notModified(args.request, response, {buildVersion, etagUserPart(args.user, uuid), commitid, filter, styleName}));

    const std::optional<git::ObjId> parent =
        commit.parents.empty() ? std::nullopt : std::optional<git::ObjId>(commit.parents[0]);
    CommitPageData data(&mem);
    TRY(gatherCommitPage(data, args.repo, id, commit, parent, filter, gitRunBound(args), commitPageBounds(),
                         [&] { return admitRoute(args); }));
    // The repository's content, not a fault of the server: the operator
    // hears of it once, as the texts are kept.
    if (data.listedByGit)
        log::warning("repository ", args.entry.name, ": commit ", commitid, " has a tree git warns of (",
                     commit.tree.text(), ", git fsck); its page lists the files as git's diff does");
    if (!filter.empty() && data.files == 0) {
        response.headers.removeHeader("etag");
        response.headers.removeHeader("cache-control");
        return respond404(args.body, mem, response, args.user);
    }
    if (cookie.value_or("") != styleName)
        TRY(response.headers.addHeader("set-cookie", TRY(diffStyleCookie(mem, styleName))));

    const RepoPageFrame frame = repoPageFrame(args);
    const Commit3Context ctx = commitPageContext(frame, commitid, commit, data, *style);
    TRY(htmlPage(response, "commit"));
    return renderCommitPage(mem, args.body, ctx);
}

}  // namespace

Status handler_repo_commit(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    const git::ObjId* headId = args.head;
    std::string_view query = args.request.query();
    FormFields form = TRY(parseForm(mem, query.empty() ? query : query.substr(1)));

    std::optional<std::string_view> seg = TRY(args.path.nextDecoded(mem));
    if (!seg || seg->empty()) {
        // An empty segment followed by more path names nothing: sent on to
        // the HEAD id it would come back here one segment deeper, for ever.
        if (seg && !args.path.rest().empty()) return respond404(args.body, mem, args.response, args.user);
        TRY(ensureTrailingSlashPath(mem, args.request.path()));
        // Relative to ".../commit/": the HEAD commit's page.
        auto* text = static_cast<char*>(tryAllocate(mem, 40, 1));
        if (text == nullptr) return Error::OutOfMemory;
        std::memcpy(text, headId->id.data(), 40);
        return redirectTo(args.response, std::string_view(text, 40));
    }
    if (!hashShaped(*seg)) return fail(args.body, 400);
    // Object ids are named in lower case: like every other page, an id in
    // capitals finds no commit.
    const std::optional<git::ObjId> id = git::ObjId::fromHex(seg->substr(0, 40));
    if (!id) return respond404(args.body, mem, args.response, args.user);
    const git::Commit* commit = TRY(args.repo.getCommit(*id, true));
    if (commit == nullptr) return respond404(args.body, mem, args.response, args.user);

    const std::string_view suffix = seg->substr(40);
    if (!suffix.empty()) return commitForm(args, suffix, *id, *commit);
    return commitPage(args, form, seg->substr(0, 40), *id, *commit);
}

}  // namespace mk
