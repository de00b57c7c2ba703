// heads_data.cc: the branches page's rows.
#include "pages/heads_data.h"

#include <cstring>

#include "pages/log_data.h"
#include "pages/repo_frame.h"
#include "support/costly.h"
#include "support/log.h"
#include "vimo/heads3.h"

namespace mk {

Result<HeadsPageData> gatherHeadsPage(git::GitRepo& repo) {
    std::pmr::memory_resource* mem = repo.resource();
    HeadsPageData data(mem);
    data.refs = TRY(git::getHeads(repo, mem));
    data.rows.reserve(data.refs.size());
    for (const git::Ref& head : data.refs) {
        // Tens of thousands of branches on a few commits are read from the
        // cache without a lookup: each row passes a checkpoint itself.
        TRY(costlyCheckpoint());
        // A mirror or a push may bring a branch naming a tree, a tag or
        // nothing the store holds: it has no row to show, and the others
        // still do.
        const git::Commit* commit = TRY(repo.getCommit(head.id, true));
        if (commit == nullptr) {
            log::warning("heads: leaving out '", std::string_view(head.label), "': ", head.id.text(),
                         " is not a commit in the store");
            continue;
        }
        Heads3Row row;
        row.name = head.label;
        const CommitRowTexts texts = TRY(commitRowTexts(*mem, *commit));
        row.message_line = texts.subject;
        std::memcpy(row.ref.id.data(), head.id.text().data(), 40);
        row.commit.author.name = texts.name;
        row.commit.author.email = texts.email;
        row.commit.author.avatar = texts.avatar;
        row.commit.committer.at = commit->committer.at;
        data.rows.push_back(row);
    }
    return data;
}

Heads3Context headsPageContext(const RepoPageFrame& frame, const HeadsPageData& data) {
    Heads3Context ctx{repoPageContext(frame)};
    ctx.heads = data.rows;
    return ctx;
}

Status renderHeadsPage(std::pmr::memory_resource& alloc, Writer& w, const Heads3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
