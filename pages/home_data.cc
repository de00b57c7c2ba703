// home_data.cc: the README lookup and its HTML.
#include "pages/home_data.h"

#include <new>
#include <string>

#include "markdown/markdown.h"
#include "pages/page_budget.h"
#include "pages/repo_frame.h"
#include "support/memory.h"
#include "templates/lib/escape.h"
#include "vimo/repository3.h"

namespace mk {

namespace {

bool nameMatches(std::string_view name, std::string_view candidate) {
    if (name.size() != candidate.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Only A-Z fold: no other byte (nor any UTF-8 letter) equals ASCII.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != candidate[i]) return false;
    }
    return true;
}

// Appends to a byte list in the request's memory, as far as `budget` goes:
// past it the write fails (HttpNoOp) and `past()` says why.
class AppendWriter final : public Writer {
  public:
    AppendWriter(std::pmr::string& out, PageBudget& budget) : out_(out), budget_(budget) {}
    Status write(std::string_view bytes) override {
        if (!budget_.draw(bytes.size())) return Error::HttpNoOp;
        TRY(catchOutOfMemory([&] { out_.append(bytes); }));
        return {};
    }
    bool past() const { return budget_.cut(); }

  private:
    std::pmr::string& out_;
    PageBudget& budget_;
};

}  // namespace

std::optional<ReadmeEntry> findReadme(const git::Tree& root) {
    for (const ReadmeCandidate& candidate : kReadmeCandidates)
        for (const git::TreeEntry& entry : root.entries)
            if (entry.type == git::ObjectType::blob && nameMatches(entry.name, candidate.name))
                return ReadmeEntry{&entry, candidate.kind};
    return std::nullopt;
}

Result<HomeReadme> gatherReadme(git::GitRepo& repo, const git::ObjId& head, uint64_t maxBytes, uint64_t htmlBytes) {
    const git::Commit* commit = TRY(repo.getCommitUnwrap(head, true));
    const git::Tree* root = TRY(repo.getTreeUnwrap(commit->tree, true));
    std::optional<ReadmeEntry> found = findReadme(*root);
    if (!found) return HomeReadme{"<p>Huh that's odd, no supported README found.</p>", {}};
    const HomeReadme tooLarge{{}, found->entry->name};
    // The size decides before a byte is read: a README is read whole and its
    // HTML is several times larger still.
    if (TRY(repo.getObjectSize(found->entry->id)) > maxBytes) return tooLarge;
    const std::string_view text = TRY(repo.getBlob(found->entry->id, false));
    std::pmr::string* html = nullptr;
    TRY(catchOutOfMemory(
        [&] { html = std::pmr::polymorphic_allocator<>(repo.resource()).new_object<std::pmr::string>(); }));
    // Within the bound on the bytes read, a README of "<" and "&" writes
    // five times its size, and Markdown more still: the HTML is what the
    // page writes, and is held to what it may.
    PageBudget budget(htmlBytes);
    AppendWriter out(*html, budget);
    Status written;
    if (found->kind == ReadmeKind::plain) {
        written = out.write("<pre>");
        if (written && !budget.draw(PageBudget::textCost(text))) written = Error::HttpNoOp;
        if (written) written = vimo::appendEscaped(text, *html);
        if (written) written = out.write("</pre>");
    } else {
        written = out.write("<div class=\"markdown\">");
        if (written) written = renderMarkdown(*repo.resource(), text, out);
        if (written) written = out.write("</div>");
    }
    // Within the bound a document can still hold more nodes than the
    // request may allocate, or write more than the page may; what was
    // written of it goes, and the page shows the notice.
    if (!written && (out.past() || written.error() == Error::OutOfMemory)) {
        html->clear();
        html->shrink_to_fit();
        return tooLarge;
    }
    TRY(written);
    return HomeReadme{*html, {}};
}

Repository3Context homePageContext(const RepoPageFrame& frame, std::string_view readme, std::string_view description,
                                   AccessLevel pushLevel, PushAddress address) {
    Repository3Context ctx{repoPageContext(frame)};
    ctx.readme = readme;
    ctx.description = description;
    ctx.access_git_proto_push = pushLevel;
    ctx.scheme = address.scheme;
    ctx.host = address.host;
    return ctx;
}

Status renderHomePage(std::pmr::memory_resource& alloc, Writer& w, const Repository3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
