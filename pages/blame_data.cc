// blame_data.cc: the blame page's data and context.
#include "pages/blame_data.h"

#include <memory>

#include "pages/commit_text.h"
#include "pages/file_page.h"
#include "pages/highlight.h"
#include "pages/kept_results.h"
#include "pages/page_budget.h"
#include "vimo/blame3.h"

namespace mk {

namespace {

// A summary is shown as a row of a list shows it: one of hundreds of
// kilobytes, on every group of its commit, would make the page gigabytes.
// Cut once, as its commit is first read.
Status shapeCommit(std::pmr::memory_resource& mem, git::BlameCommit& commit) {
    commit.summary = TRY(rowText(mem, commit.summary, kRowSubjectBytes));
    return {};
}

// A blame whose visitor stopped waiting at the deadline is finished all
// the same, and what git gathered is kept for the next view.
class BlameKeeper final : public git::RunKeeper {
  public:
    explicit BlameKeeper(const KeptKey& key) : key_(key) {}
    bool handOver(Writer*&) override { return true; }
    void keep(std::string_view gathered) override { keepResult(key_, gathered); }

  private:
    const std::optional<KeptKey> key_;
};

}  // namespace

Status gatherBlamePage(BlamePageData& data, git::GitRepo& repo, const git::ObjId& commit, const git::ObjId& blobId,
                       std::string_view decodedPath, std::string_view repoName, const git::RunBound& bound,
                       const std::function<Status()>& admit) {
    const ShownFileBound& shown = shownFileBound();
    data.tooLarge = TRY(fileTooLargeToShow(repo, blobId, shown));
    if (data.tooLarge) return {};
    const git::Commit* c = TRY(repo.getCommitUnwrap(commit, true));
    if (!TRY(git::gitFindsPath(repo, c->tree, decodedPath))) {
        data.gitFindsNoPath = true;
        return {};
    }
    // A blame at a commit never changes: git's output is kept once, and
    // read back at the next view (pages/kept_results.h).
    const std::optional<KeptKey> key = keptKey(repo.dir(), commit, "blame", decodedPath);
    StringWriter kept;
    if (key && TRY(sendKept(*key, kept))) {
        data.output = std::move(kept.out);
    } else {
        // Admitted before git runs, and for the rows it makes after.
        TRY(admit());
        git::RunBound kept = bound;
        if (key) kept.keeper = std::make_shared<BlameKeeper>(*key);
        data.output = TRY(git::getBlame(repo.dir(), commit, decodedPath, kept));
        keepResult(key, data.output);
    }
    data.rows.emplace(repo.resource(), data.output, shapeCommit);
    // The rows are read once here for what they cost, then again as the
    // page writes as many as the budget took: parsing is cheap beside git's
    // run, and the page says where it stops before it starts.
    PageBudget budget(filePageBytes(shown));
    const uint64_t names = 2 * PageBudget::textCost(repoName);
    while (std::optional<git::BlameRow> row = TRY(data.rows->next())) {
        uint64_t cost = kFileRowBytes + PageBudget::textCost(row->line);
        if (row->group != nullptr)
            cost += kBlameDetailBytes + names + PageBudget::textCost(row->group->summary) +
                    3 * PageBudget::textCost(row->group->previousName);
        if (!budget.draw(cost)) break;
        ++data.linesShown;
    }
    data.cut = budget.cut();
    data.rows->restart(data.linesShown);
    return {};
}

Blame3Context blamePageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                               std::span<const RepoPageCrumb> crumbs, BlamePageData& data) {
    Blame3Context ctx{filePageContext(frame, commit.id, decodedPath, crumbs)};
    ctx.filelanguage = highlightLanguageOrEmpty(decodedPath);
    ctx.too_large = data.tooLarge;
    ctx.blame_rows = data.rows ? &*data.rows : nullptr;
    ctx.rows_cut = data.cut;
    ctx.lines_shown = data.linesShown;
    return ctx;
}

Status renderBlamePage(std::pmr::memory_resource& alloc, Writer& w, const Blame3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
