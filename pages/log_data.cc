// log_data.cc: the log page's rows and labels.
#include "pages/log_data.h"

#include <cstring>

#include "pages/commit_text.h"
#include "pages/repo_frame.h"
#include "pages/tags_data.h"

#include "signatures/signature.h"
#include "support/digest.h"
#include "support/log.h"
#include "vimo/log3.h"

namespace mk {

namespace {

Log3Id logId(const git::ObjId& id) {
    Log3Id out;
    // Exactly 40 characters are copied, the length of a SHA-1 id in hex, with no terminator. Both
    // the id's text and out.id must hold at least that many.
    std::memcpy(out.id.data(), id.text().data(), 40);
    return out;
}

// The commit a tag names, if any: its peeled id, else itself when it is a
// commit, else the target of an annotated tag when that is a commit.
// Only the tag's header is read: every tag is looked at on every log page,
// and a tag's message may be megabytes.
Result<std::optional<git::ObjId>> tagCommit(git::GitRepo& repo, const git::Ref& tag, size_t& refused) {
    // A recorded peeled id settles the question without reading any object.
    if (tag.peeled) return std::optional<git::ObjId>(*tag.peeled);
    const std::optional<TagHead> head = TRY(readListedTagHead(repo, tag.id, refused));
    // A tag whose object is gone is logged and gives no commit, not an error, so one broken ref
    // does not take the whole log page down.
    if (!head) {
        log::warning("tag ", std::string_view(tag.label), " names a missing object ", tag.id.text());
        return std::optional<git::ObjId>();
    }
    if (head->type == git::ObjectType::commit) return std::optional<git::ObjId>(tag.id);
    if (head->type != git::ObjectType::tag || head->objectType != git::ObjectType::commit)
        return std::optional<git::ObjId>();
    return std::optional<git::ObjId>(head->object);
}

}  // namespace

std::string_view messageLine(std::string_view message) {
    size_t lf = message.find('\n');
    return lf == std::string_view::npos ? message : message.substr(0, lf);
}

Result<CommitRowTexts> commitRowTexts(std::pmr::memory_resource& mem, const git::Commit& commit) {
    CommitRowTexts out;
    out.subject = TRY(rowText(mem, messageLine(commit.message), kRowSubjectBytes));
    out.name = TRY(rowText(mem, commit.author.name, kRowPersonBytes));
    out.email = TRY(rowText(mem, commit.author.email, kRowPersonBytes));
    // Unlike the three texts above, this is uncut and refers to the commit's own address, so the
    // commit's storage must outlive the row that uses it.
    out.avatar = commit.author.email;
    return out;
}

Result<LogRefs> readLogRefs(git::GitRepo& repo, std::pmr::memory_resource* mem) {
    LogRefs refs(mem);
    refs.head = TRY(git::getHEAD(mem, repo.dir()));
    refs.heads = TRY(git::getHeads(repo, mem));
    refs.tags = TRY(git::getTags(repo, mem));
    return refs;
}

Result<std::array<char, 40>> refsDigest(const LogRefs& refs) {
    // Labels cannot hold NUL or line feeds, so the fields cannot run into
    // each other.
    std::pmr::string text(refs.heads.get_allocator());
    // "-" stands for a missing HEAD and cannot be mistaken for an id of 40 hex digits.
    text += refs.head ? refs.head->text() : std::string_view("-");
    text += '\n';
    // Each ref adds label, NUL, id, line feed, and each list ends with one more line feed. That
    // blank line keeps branches apart from tags: a name that moves from one list to the other
    // changes the digest.
    for (const auto* list : {&refs.heads, &refs.tags}) {
        for (const git::Ref& ref : *list) {
            text += ref.label;
            text += '\0';
            text += ref.id.text();
            text += '\n';
        }
        text += '\n';
    }
    Sha1Digest d = TRY(sha1(text));
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 40> out;
    // Each byte becomes two digits, high half first: 0xa7 gives "a7". The 20 bytes of a SHA-1
    // digest fill the 40 characters exactly.
    for (size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
    return out;
}

Result<LabelMap> buildLabelMap(git::GitRepo& repo, const LogRefs& refs) {
    std::pmr::memory_resource* mem = repo.resource();
    LabelMap map(mem);
    // Gives the labels of a commit, creating an empty entry the first time an id is seen. Several
    // refs on one commit therefore collect in one entry, in the order the loops below visit them.
    auto at = [&](const git::ObjId& id) -> CommitLabels& {
        return map.try_emplace(id, mem).first->second;
    };
    for (const git::Ref& head : refs.heads) at(head.peeled ? *head.peeled : head.id).branches.push_back({head.label});
    // One count runs through all the tags, so the refused ones are reported together after the
    // loop.
    size_t refused = 0;
    for (const git::Ref& tag : refs.tags) {
        std::optional<git::ObjId> commit = TRY(tagCommit(repo, tag, refused));
        if (commit) at(*commit).tags.push_back({tag.label});
    }
    warnRefusedTagHeads(repo, "log", refused);
    return map;
}

Result<LogPageData> gatherLogPage(git::GitRepo& repo, const LogRefs& refs, const git::ObjId& start, size_t pageSize) {
    std::pmr::memory_resource* mem = repo.resource();
    LogPageData data(mem);
    // The labels must be complete before the first row is built and stay unchanged afterwards,
    // because the rows point into this map.
    data.labels = TRY(buildLabelMap(repo, refs));
    git::ObjId id = start;
    for (;;) {
        // The walk follows first parents alone, and reads no others.
        const git::Commit* commit = TRY(repo.getCommitFirstParentUnwrap(id));
        Log3Row row;
        row.id = logId(id);
        row.obj.committer.at = commit->committer.at;
        const CommitRowTexts texts = TRY(commitRowTexts(*mem, *commit));
        row.message_line = texts.subject;
        row.author = {texts.name, texts.email, texts.avatar};
        row.signature = TRY(getCommitSignature(*commit, *mem));
        if (auto found = data.labels.find(id); found != data.labels.end()) {
            row.branches = found->second.branches;
            row.tags = found->second.tags;
        }
        data.rows.push_back(row);
        // The root is tested before the page size. If the 50th row of a 50-row page is the root,
        // the walk ends here and next stays empty, so no empty page is offered. With a further
        // parent, next names that parent, which is not read until its own page is asked for.
        if (commit->parents.empty()) break;
        if (data.rows.size() >= pageSize) {
            data.next = commit->parents.front();
            break;
        }
        id = commit->parents.front();
    }
    return data;
}

Log3Context logPageContext(const RepoPageFrame& frame, const LogRefs& refs, const LogPageData& data, bool partial) {
    Log3Context ctx{repoPageContext(frame)};
    ctx.commits = data.rows;
    if (refs.head) ctx.headid = logId(*refs.head);
    if (data.next) ctx.nextid = logId(*data.next);
    ctx.partial = partial;
    return ctx;
}

Status renderLogPage(std::pmr::memory_resource& alloc, Writer& w, const Log3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

Status renderLogRows(std::pmr::memory_resource& alloc, Writer& w, const Log3Context& ctx) {
    // The rows template yields only the fragment, so the doctype is written here first;
    // renderLogPage adds nothing to what its template writes.
    TRY(w.write("<!DOCTYPE html>\n"));
    return vimo::log3_rows(alloc, w, ctx);
}

}  // namespace mk
