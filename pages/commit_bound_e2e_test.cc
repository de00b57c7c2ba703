// The commit page from outside over pushes that once made it as large as
// their files: one commit adding a file of one line repeated for 50 MiB,
// pushed by the real git, and a commit of many files past what one page
// shows of a diff. The page stays small and its memory flat, a file past
// the bound on the files shown gets a notice that links its own pages, the
// files past the page's bound are listed by their headings, and the plain
// forms stay git's bytes whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pages/commit_data.h"
#include "pages/file_page.h"
#include "pages/test/owned_server.h"
#include "pages/test/peak_memory.h"
#include "templates/lib/changed_files.h"
#include "templates/lib/escape.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;
using test::trimmed;

// What one request may add to the server's peak memory: the commit page,
// and git's own forms, which the server streams (64 MiB is their bound; a
// server that held the 53 MB diff whole passes it).
constexpr long kPagePeakKiB = 24 * 1024;
constexpr long kFormPeakKiB = 64 * 1024;

std::string sectionId(std::string_view path) {
    const std::array<char, 64> hex = *sha256Hex(path);
    return std::string(hex.data(), hex.size());
}

// The sections of a commit page, in order: each one's id and its markup
// after its heading.
struct Section {
    std::string id, body;
};
std::vector<Section> sectionsOf(const std::string& page) {
    static const std::regex open(R"re(<details class="m-usa-accordion"><summary class="m-usa-accordion__heading" id="diff-([0-9a-f]{64})">)re");
    std::vector<Section> out;
    for (std::sregex_iterator it(page.begin(), page.end(), open), end; it != end; ++it) {
        const size_t start = page.find("</summary>", it->position()) + 10;
        out.push_back({(*it)[1], page.substr(start, page.find("</details>", start) - start)});
    }
    return out;
}

// A section that holds `notice` and nothing else; a failure shows the
// start of what it holds instead, which may be megabytes of rows.
void expectNotice(const Section& s, const std::string& notice) {
    EXPECT_EQ(s.body.substr(0, notice.size() + 200), notice);
}

bool hasTable(const Section& s) { return s.body.starts_with("<table class=\"usa-table as-grid-table"); }

const std::string kTooLarge = "This file is too large to show. ";

// The notice of a file too large to show, linking its page and its plain
// bytes at `rev`.
std::string tooLargeNotice(const std::string& repo, const std::string& rev, const std::string& path) {
    return "<div class=\"usa-alert usa-alert--info usa-alert--slim\"><div class=\"usa-alert__body\"><p class=\"usa-alert__text\">" +
           kTooLarge + "<a class=\"usa-link\" href=\"/" + repo + "/tree/" + rev + "/" + path +
           "\">View its page</a> or <a class=\"usa-link\" href=\"/" + repo + "/plain/" + rev + "/" + path +
           "\">the plain file</a>.</p></div></div>";
}

// The content length a HEAD request is answered with.
uint64_t headLength(uint16_t port, const std::string& path) {
    const test::HttpReply r =
        test::parseHttpReply(test::rawExchange(port, "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 200) << path;
    return std::stoull(r.header("content-length").value_or("0"));
}

// The line of totals above the list of changed files, as written.
std::string totalsOf(const std::string& page) {
    const size_t at = page.find(" files changed, ");
    if (at == std::string::npos) return "";
    const size_t start = page.rfind("<p>", at) + 3;
    return page.substr(start, page.find("</p>", at) - start);
}

// The Nu HTML checker finds nothing avoidable in `files` but what every
// diff table has (see CommitE2E).
void expectNuClean(const std::vector<std::string>& files) {
    const test::NuResult nu = test::nuCheck(files);
    ASSERT_TRUE(nu.ran) << "the Nu HTML checker (npm vnu-jar, java) did not run";
    std::string left;
    for (const std::string& line : test::lines(nu.avoidable)) {
        if (line.find("has no cells beginning on it") != std::string::npos) continue;
        if (line.find("have no cells beginning in them") != std::string::npos) continue;
        left += line + "\n";
    }
    EXPECT_EQ(left, "");
}

// One commit that adds big.txt, 50 MiB of one line, after a root commit:
// some hundred kilobytes of push, pushed by git to an empty repository.
class CommitLargeFileE2E : public test::OwnedServerSuite<CommitLargeFileE2E> {
  protected:
    static void SetUpTestSuite() {
        // Hashing and compressing the 50 MiB file is seconds of git's own
        // work: made once per build, every run starts from its copy.
        test::FixtureValues v;
        if (!makeCachedWork("CommitLargeFileE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
                w.write("README", "a small file\n");
                w.commit("root");
                const std::string line = "the same line of the large file, again and again\n";
                std::string big;
                big.reserve(kBigSize + line.size());
                while (big.size() < kBigSize) big += line;
                big.resize(kBigSize);
                w.write("big.txt", big);
                out.set("commit", w.commit("one large file"));
                // Only its objects are read: no run copies the file itself.
                std::remove((w.path() + "/big.txt").c_str());
            }))
            return;
        commit_ = v.get("commit");
        const test::FixtureRepo& w = *work_;
        test::OwnedRepoSpec spec{"big", ""};
        spec.push = AccessLevel::Public;
        spec.pull = AccessLevel::Public;
        serve({spec});
        if (port() == 0) return;
        server_->git("big", {"config", "http.receivepack", "true"});
        const test::CommandResult push =
            w.gitResult({"push", "-q", "http://127.0.0.1:" + std::to_string(port()) + "/big.git", "main"});
        ASSERT_EQ(push.status, 0) << push.err;
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static constexpr size_t kBigSize = size_t(50) << 20;
    static inline std::string commit_;
};

// The page of the commit is a few kilobytes in both layouts: the file is
// named with its counts, its notice links the file's page and plain bytes,
// and the server's memory hardly moves. Both links answer.
TEST_F(CommitLargeFileE2E, ThePageShowsANoticeInPlaceOfTheDiff) {
    const pid_t pid = server_->server().pid();
    for (const char* layout : {"unified", "split"}) {
        SCOPED_TRACE(layout);
        long growth = 0;
        const test::HttpReply r = test::pageWithGrowth(pid, port(), "/big/commit/" + commit_ + "?diff=" + layout, growth);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_LT(r.body.size(), 64u << 10);
        EXPECT_LT(growth, kPagePeakKiB);
        const std::vector<Section> sections = sectionsOf(r.body);
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0].id, sectionId("big.txt"));
        expectNotice(sections[0], tooLargeNotice("big", commit_, "big.txt"));
        EXPECT_NE(r.body.find("<code>big.txt</code><span> created</span>"), std::string::npos);
        EXPECT_EQ(r.body.find("left out"), std::string::npos);
    }
    const test::HttpReply blob = test::httpGet(port(), "/big/tree/" + commit_ + "/big.txt");
    EXPECT_EQ(blob.status, 200);
    EXPECT_EQ(blob.header("x-page"), "blob");
    EXPECT_NE(blob.body.find("This file is too large to show."), std::string::npos);
    EXPECT_EQ(headLength(port(), "/big/plain/" + commit_ + "/big.txt"), kBigSize);
}

// git's own forms are git's bytes whole, streamed: the diff and the patch
// are tens of megabytes while the server's memory stays within their bound.
// The other forms are small and whole too.
TEST_F(CommitLargeFileE2E, GitsFormsAreWholeInBoundedMemory) {
    const std::string parent = commit_ + "^";
    struct Form {
        std::string suffix;
        std::vector<std::string> git;
    } forms[] = {
        {".diff", {"diff-tree", "--patch", "--full-index", "--patience", parent, commit_}},
        {".patch", {"format-patch", "--stdout", "--full-index", "--patience", parent + "..." + commit_}},
        {".stat", {"diff-tree", "--stat=2048", "--stat-graph-width=32", parent, commit_}},
        {".diffraw", {"diff-tree", "-r", parent, commit_}},
        {".txt", {"cat-file", "commit", commit_}},
    };
    const pid_t pid = server_->server().pid();
    for (const Form& f : forms) {
        SCOPED_TRACE(f.suffix);
        const std::string want = work_->git(f.git);
        long growth = 0;
        const test::HttpReply r = test::pageWithGrowth(pid, port(), "/big/commit/" + commit_ + f.suffix, growth);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body.size(), want.size());
        EXPECT_TRUE(r.body == want) << "the answer differs from git's";
        EXPECT_LT(growth, kFormPeakKiB);
        if (f.suffix == ".diff") {
            EXPECT_GT(want.size(), kBigSize);
        }
    }
    for (const char* suffix : {".json", ".summary"}) {
        SCOPED_TRACE(suffix);
        long growth = 0;
        const test::HttpReply r = test::pageWithGrowth(pid, port(), "/big/commit/" + commit_ + suffix, growth);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_LT(r.body.size(), 4096u);
        EXPECT_LT(growth, kPagePeakKiB);
    }
    EXPECT_EQ(test::httpGet(port(), "/big/commit/" + commit_ + ".summary").body, " create mode 100644 big.txt\n");
}

// The bounds set small: files of 4096 bytes and 50 lines, and 1 MiB of
// headings, list entries and diff rows on a page (so git is stopped past 2
// MiB of patch): room for the headings of some hundred files, and the rows
// of a third of them.
constexpr uint64_t kFileBytes = 4096;
constexpr uint64_t kFileLines = 50;
constexpr uint64_t kDiffBytes = 1 << 20;

// A commit with a file of each kind about the bound on the files shown,
// then 100 files that no page of this bound shows all of, their lines full
// of what the page escapes.
class CommitBoundsE2E : public test::OwnedServerSuite<CommitBoundsE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("gone.txt", std::string(kFileBytes + 1, 'g'));
        w.write("kept.txt", "kept\n");
        std::string grown;
        for (int i = 0; grown.size() <= kFileBytes; ++i) grown += "grown " + std::to_string(i) + "\n";
        w.write("grown.txt", grown);
        root_ = w.commit("root");
        // Past the bound, changed in place: its lines are not counted.
        w.write("grown.txt", grown + "one more\n");
        w.git({"rm", "-q", "gone.txt"});
        w.write("a.txt", "a small change\n");
        // Past the bound in bytes, within it in lines.
        std::string bytes;
        for (int i = 0; bytes.size() <= kFileBytes; ++i) bytes += "line " + std::to_string(i) + std::string(90, 'b') + "\n";
        w.write("bytes.txt", bytes);
        // Past it in lines, small in bytes.
        std::string lines;
        for (uint64_t i = 0; i <= kFileLines; ++i) lines += std::to_string(i) + "\n";
        w.write("lines.txt", lines);
        // Past the bound, in lines that compress to many kilobytes; named to
        // come before the files past the page's bound.
        std::string probe;
        for (int i = 0; probe.size() < 20000; ++i) probe += std::to_string(i * 7919 % 100003) + " probe\n";
        w.write("early-probe.txt", probe);
        std::filesystem::create_directories(w.path() + "/many");
        std::filesystem::create_directories(w.path() + "/wide");
        for (int f = 0; f < kMany; ++f) {
            std::string text;
            for (int l = 0; l < 40; ++l)
                text += "f" + std::to_string(f) + " line " + std::to_string(l) + "\t<\"&\xC2\xA0\xFF>\n";
            char name[32];
            std::snprintf(name, sizeof name, "many/f%03d.txt", f);
            // Written here and staged together: one git run, not one a file.
            test::writeFile(w.path() + "/" + name, text);
        }
        w.git({"add", "-A"});
        commit_ = w.commit("files about the bounds");
        // More files past the bound than git is given to leave out, and one
        // small change.
        w.write("kept.txt", "kept, and changed\n");
        for (int f = 0; f < kWide; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "wide/w%03d.txt", f);
            test::writeFile(w.path() + "/" + name, bytes);
        }
        w.git({"add", "-A"});
        wide_ = w.commit("many files past the bound");
        // A file past the bound renamed, one line added to it; then a small
        // file renamed.
        w.git({"mv", "bytes.txt", "moved.txt"});
        w.write("moved.txt", bytes + "one more line\n");
        renamed_ = w.commit("a file past the bound renamed");
        w.git({"mv", "a.txt", "b.txt"});
        smallRenamed_ = w.commit("a small file renamed");
        serve({{"mixed", w.path() + "/.git"}, {"damaged", w.path() + "/.git"}},
              {.env = {{"MK_SHOWN_FILE_BOUND", std::to_string(kFileBytes) + "," + std::to_string(kFileLines)},
                       {"MK_COMMIT_DIFF_BOUND", std::to_string(kDiffBytes)}}});
        if (port() == 0) return;
        // In the damaged copy, packed whole, early-probe.txt's object keeps
        // its entry's header (its size) and loses its data after a few
        // hundred bytes: git cannot read it whole.
        const std::string damaged = server_->gitDir("damaged");
        server_->git("damaged", {"repack", "-adq", "-f", "--window=0"});
        const std::string id = trimmed(w.git({"rev-parse", commit_ + ":early-probe.txt"}));
        const std::vector<std::string> packs = test::lines(test::runCommand({"sh", "-c", "ls \"$0\"/objects/pack/*.idx", damaged}).out);
        ASSERT_EQ(packs.size(), 1u);
        uint64_t offset = 0;
        for (const std::string& line : test::lines(test::runCommand({"sh", "-c", "git show-index <\"$0\"", packs[0]}).out))
            if (line.find(" " + id) != std::string::npos) offset = std::stoull(line.substr(0, line.find(' ')));
        ASSERT_GT(offset, 0u);
        const std::string pack = packs[0].substr(0, packs[0].size() - 4) + ".pack";
        std::string packed = test::readFile(pack);
        ASSERT_GT(packed.size(), offset + 1024);
        for (size_t i = offset + 300; i < offset + 340; ++i) packed[i] = static_cast<char>(~packed[i]);
        ::chmod(pack.c_str(), 0644);
        test::writeFile(pack, packed);
        ASSERT_NE(test::runCommand({"git", "--git-dir", damaged, "cat-file", "blob", id}, "", test::FixtureRepo::gitEnv(), false).status, 0);
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static constexpr int kMany = 300;
    static constexpr int kWide = 300;
    static_assert(kWide > kMostLeftOutOfGit);
    static inline std::string root_, commit_, wide_, renamed_, smallRenamed_;
};

// Each file past the bound on the files shown has its notice, its links at
// the commit (or, deleted, at its parent) reaching its page and its plain
// bytes; the files after it show their rows until the page's bound, and
// every file after that is listed by its heading alone, which the notice
// above the sections counts. Both layouts show the same files, and their
// rows stay within the page's bound.
TEST_F(CommitBoundsE2E, FilesPastTheBoundsAreNamedNotShown) {
    struct TooLarge {
        std::string path, rev;
    } const tooLarge[] = {
        {"bytes.txt", commit_}, {"early-probe.txt", commit_}, {"gone.txt", root_}, {"grown.txt", commit_},
        {"lines.txt", commit_}};
    std::vector<bool> shownIn[2];
    for (const int split : {0, 1}) {
        SCOPED_TRACE(split ? "split" : "unified");
        const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + commit_ + (split ? "?diff=split" : "?diff=unified"));
        ASSERT_EQ(r.status, 200) << r.head;
        const std::vector<Section> sections = sectionsOf(r.body);
        ASSERT_EQ(sections.size(), 6u + kMany);
        std::map<std::string, const Section*> byId;
        for (const Section& s : sections) byId[s.id] = &s;
        for (const TooLarge& t : tooLarge) {
            SCOPED_TRACE(t.path);
            ASSERT_EQ(byId.count(sectionId(t.path)), 1u);
            expectNotice(*byId[sectionId(t.path)], tooLargeNotice("mixed", t.rev, t.path));
        }
        ASSERT_EQ(byId.count(sectionId("a.txt")), 1u);
        EXPECT_TRUE(hasTable(*byId[sectionId("a.txt")]));
        // The many files: rows for the first, then nothing but headings.
        size_t shown = 0, rowBytes = 0;
        for (int f = 0; f < kMany; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "many/f%03d.txt", f);
            ASSERT_EQ(byId.count(sectionId(name)), 1u) << name;
            const Section& s = *byId[sectionId(name)];
            shownIn[split].push_back(hasTable(s));
            if (hasTable(s)) {
                EXPECT_EQ(shown, static_cast<size_t>(f)) << name << " shows after a file left out";
                ++shown;
            } else {
                EXPECT_EQ(s.body, "") << name;
            }
        }
        for (const Section& s : sections) rowBytes += hasTable(s) ? s.body.size() : 0;
        EXPECT_GE(shown, 1u);
        EXPECT_LT(shown, static_cast<size_t>(kMany));
        EXPECT_LE(rowBytes, kDiffBytes);
        const std::string notice = "the diffs of " + std::to_string(kMany - shown) + " of its files are left out.";
        EXPECT_EQ(count(r.body, notice), 1u);
        EXPECT_NE(r.body.find("<a class=\"usa-link\" href=\"/mixed/commit/" + commit_ + ".diff\">diff</a>"), std::string::npos);
        EXPECT_NE(r.body.find("<a class=\"usa-link\" href=\"/mixed/commit/" + commit_ + ".patch\">patch</a>"), std::string::npos);
        // Every file is in the list of changed files, its link reaching its
        // heading.
        for (const Section& s : sections) EXPECT_EQ(count(r.body, "href=\"#diff-" + s.id + "\""), 1u);
    }
    EXPECT_EQ(shownIn[0], shownIn[1]);
    // The notices' links answer: the file's page (itself past the bound)
    // and its bytes as git has them.
    for (const TooLarge& t : tooLarge) {
        SCOPED_TRACE(t.path);
        const test::HttpReply page = test::httpGet(port(), "/mixed/tree/" + t.rev + "/" + t.path);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("x-page"), "blob");
        const test::HttpReply plain = test::httpGet(port(), "/mixed/plain/" + t.rev + "/" + t.path);
        EXPECT_EQ(plain.status, 200);
        EXPECT_EQ(plain.body, work_->git({"cat-file", "blob", t.rev + ":" + t.path}));
    }
}

// A file past the bound never reaches git, which would read it whole to
// say no more than that it differs: in the copy whose store has lost
// early-probe.txt's bytes but not its size, the page answers with the
// file's notice, while the whole diff, for which git reads it, cannot.
TEST_F(CommitBoundsE2E, GitIsNotGivenAFilePastTheBound) {
    for (const char* layout : {"unified", "split"}) {
        SCOPED_TRACE(layout);
        const test::HttpReply r = test::httpGet(port(), "/damaged/commit/" + commit_ + "?diff=" + layout);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        bool found = false;
        for (const Section& s : sectionsOf(r.body)) {
            if (s.id != sectionId("early-probe.txt")) continue;
            found = true;
            expectNotice(s, tooLargeNotice("damaged", commit_, "early-probe.txt"));
            // Its blob cannot be read whole to count its lines either.
            EXPECT_EQ(count(r.body, "<code>early-probe.txt</code><span> created</span><span> lines not counted</span>"), 1u);
        }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(test::httpGet(port(), "/damaged/commit/" + commit_ + ".diff").status, 500);
    EXPECT_EQ(test::httpGet(port(), "/mixed/commit/" + commit_ + ".diff").status, 200);
}

// More files past the bound than git may be told to leave out: git is not
// run, every file past the bound has its notice, and the one small change
// is listed without its diff, which the notice above counts.
TEST_F(CommitBoundsE2E, ManyFilesPastTheBoundAreEachNamed) {
    const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + wide_);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const std::vector<Section> sections = sectionsOf(r.body);
    ASSERT_EQ(sections.size(), 1u + kWide);
    EXPECT_EQ(sections[0].id, sectionId("kept.txt"));
    EXPECT_EQ(sections[0].body, "");
    for (int f = 0; f < kWide; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "wide/w%03d.txt", f);
        expectNotice(sections[1 + f], tooLargeNotice("mixed", wide_, name));
    }
    EXPECT_EQ(count(r.body, "the diffs of 1 of its files are left out."), 1u);
    EXPECT_EQ(count(r.body, "<code>kept.txt</code><span> lines not counted</span></summary>"), 1u);
}

// The totals count the lines of a file past the bound that the commit
// creates or deletes, from its blob, as the stat does, and its heading
// shows them; those of a file past the bound changed in place are not
// counted, and both the totals and its heading say so. So with a path that
// names one file, and in a commit whose files past the bound git is not
// given at all.
TEST_F(CommitBoundsE2E, TotalsCountFilesPastTheBoundOrSayTheyDoNot) {
    struct Case {
        std::string commit, filter;
        std::string heading;  // of `filter`'s file, after its name
    } const cases[] = {
        {commit_, "", ""},
        {commit_, "bytes.txt", "<span> created</span><code class=\"adds\">+"},
        {commit_, "gone.txt", "<span> deleted</span><code class=\"subs\">-1</code>"},
        {commit_, "grown.txt", "<span> lines not counted</span></summary>"},
        {commit_, "lines.txt", "<span> created</span><code class=\"adds\">+51</code></summary>"},
        {wide_, "", ""},
        {wide_, "wide/w007.txt", "<span> created</span><code class=\"adds\">+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commit.substr(0, 8) + " " + c.filter);
        // git's counts; the files changed in place past the bound (grown.txt)
        // and those whose diffs are not shown (kept.txt, left out of the wide
        // commit's git run) are not counted.
        std::vector<std::string> args{"diff-tree", "-r", "--numstat", c.commit + "^", c.commit};
        if (!c.filter.empty()) args.insert(args.end(), {"--", c.filter});
        uint64_t files = 0, added = 0, removed = 0, uncounted = 0;
        std::string first;
        for (const std::string& line : test::lines(work_->git(args))) {
            std::vector<std::string> f;
            for (size_t at = 0, tab; f.size() < 3; at = tab + 1) {
                tab = std::min(line.find('\t', at), line.size());
                f.push_back(line.substr(at, tab - at));
                if (tab == line.size()) break;
            }
            ASSERT_EQ(f.size(), 3u) << line;
            ++files;
            if (f[2] == "grown.txt" || (c.commit == wide_ && f[2] == "kept.txt")) {
                ++uncounted;
                continue;
            }
            added += std::stoull(f[0]);
            removed += std::stoull(f[1]);
            if (first.empty()) first = f[0];
        }
        ASSERT_GT(files, 0u);
        std::string want = std::to_string(files) + " files changed, " + std::to_string(added) + " insertions(+), " +
                           std::to_string(removed) + " deletions(-)";
        if (uncounted != 0)
            want += ", not counting the lines of " + std::to_string(uncounted) +
                    " files, which the <a class=\"usa-link\" href=\"/mixed/commit/" + c.commit + ".stat\">stat</a> counts";
        const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + c.commit + "/" + c.filter);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(totalsOf(r.body), want);
        if (c.heading.empty()) continue;
        std::string heading = "<code>" + c.filter + "</code>" + c.heading;
        if (heading.ends_with("+")) heading += first + "</code></summary>";
        EXPECT_EQ(count(r.body, heading), 1u) << heading;
    }
}

// git is not asked to look for renames among files past the bound, which
// it would read whole and compare: the patch of a commit that renames one
// is git's without rename detection, the file deleted and created whole.
// A small file's rename is git's patch as it is, rename and all.
TEST_F(CommitBoundsE2E, APatchLooksForRenamesOnlyWithinTheBound) {
    struct Case {
        std::string commit, from;
        bool renames;
    } const cases[] = {{renamed_, "bytes.txt", false}, {smallRenamed_, "a.txt", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string range = c.commit + "^..." + c.commit;
        const std::string asGit = work_->git({"format-patch", "--stdout", "--full-index", "--patience", range});
        const std::string noRenames =
            work_->git({"format-patch", "--stdout", "--full-index", "--patience", "--no-renames", range});
        // git itself finds both renames.
        ASSERT_NE(asGit.find("rename from " + c.from + "\n"), std::string::npos);
        const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + c.commit + ".patch");
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(r.body == (c.renames ? asGit : noRenames)) << r.body.substr(0, 2000);
        EXPECT_EQ(r.body.find("rename from") != std::string::npos, c.renames);
    }
    // The other forms never looked for renames.
    const test::HttpReply diff = test::httpGet(port(), "/mixed/commit/" + renamed_ + ".diff");
    EXPECT_EQ(diff.body, work_->git({"diff-tree", "--patch", "--full-index", "--patience", renamed_ + "^", renamed_}));
}

// A path filter names what git's literal pathspec names: a file, or the
// files below a folder, never a file that only begins like it.
TEST_F(CommitBoundsE2E, AFilterNamesAFileOrAFolder) {
    struct Case {
        std::string filter;
        size_t sections;  // 0: the 404 page
    } const cases[] = {
        {"many", kMany}, {"many/", kMany}, {"man", 0}, {"many/f00", 0}, {"many/f007.txt", 1}, {"a.txt", 1}, {"a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + commit_ + "/" + c.filter);
        if (c.sections == 0) {
            EXPECT_EQ(r.header("x-page"), "404");
            continue;
        }
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(sectionsOf(r.body).size(), c.sections);
    }
}

// The notices are markup the Nu HTML checker takes, in both layouts, as
// the pages without them are (see CommitE2E for what it finds there).
TEST_F(CommitBoundsE2E, HtmlCheckerFindsNothingAvoidable) {
    const std::string out = dir_->sub("nu");
    std::filesystem::create_directories(out);
    std::vector<std::string> files;
    for (const std::string& c : {commit_, wide_}) {
        for (const char* layout : {"unified", "split"}) {
            const test::HttpReply r = test::httpGet(port(), "/mixed/commit/" + c + "?diff=" + layout);
            ASSERT_EQ(r.status, 200);
            ASSERT_NE(r.body.find(kTooLarge), std::string::npos);
            files.push_back(out + "/" + c.substr(0, 8) + layout + ".html");
            test::writeFile(files.back(), r.body);
        }
    }
    expectNuClean(files);
}

// The whole diff stays a click away: the plain forms are git's whole,
// whatever the page's bounds.
TEST_F(CommitBoundsE2E, PlainFormsAreWholeWhateverTheBounds) {
    const test::HttpReply diff = test::httpGet(port(), "/mixed/commit/" + commit_ + ".diff");
    ASSERT_EQ(diff.status, 200);
    EXPECT_EQ(diff.body, work_->git({"diff-tree", "--patch", "--full-index", "--patience", root_, commit_}));
    EXPECT_EQ(count(diff.body, "diff --git a/"), 6u + kMany);
}

// Commits a push of some kilobytes brings, each of which once cost its
// page a heading and a list entry for every file, at the bounds in force:
// 20,000 empty files under paths of about 1 KB; the empty tree over a
// parent of 100,000 files; 40 new files each just under the bound on the
// files shown. Then three commits of a push under 1 MB each whose own
// texts once made their page, and every list that shows them, megabytes
// long: a message of 900 KB of "&" under a short first line, an author of
// 450 KB of '"' with an address of 450 KB of "&", and a first line of
// 900 KB of "&". Made by git fast-import: too many files for a work tree.
class CommitShapesE2E : public test::OwnedServerSuite<CommitShapesE2E> {
  protected:
    static void SetUpTestSuite() {
        std::string lines;
        for (int k = 0; k < 9000; ++k) lines += std::string(99, '&') + "\n";
        longMessage_ = "a long message\n\n" + lines;
        longName_ = std::string(450000, '"');
        longEmail_ = std::string(450000, '&');
        longSubject_ = std::string(900000, '&');
        // 120,000 paths in one run of fast-import, made once and copied for
        // each test process.
        test::FixtureValues v;
        ASSERT_TRUE(makeCachedWork("CommitShapesE2E", v, [](const test::FixtureRepo& w, test::FixtureValues&) {
            buildHistory(w);
        }));
        serve({{"shapes", work_->path() + "/.git"}});
    }
    static void buildHistory(const test::FixtureRepo& w) {
        std::string stream;
        int mark = 0;
        auto blob = [&](const std::string& data) {
            stream += "blob\nmark :" + std::to_string(++mark) + "\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
            return mark;
        };
        auto commit = [&](const std::string& tag, const std::string& files, bool fresh) {
            stream += "commit refs/heads/main\ncommitter T <t@example.org> 1700000000 +0000\ndata " +
                      std::to_string(tag.size()) + "\n" + tag + "\n";
            if (fresh) stream += "deleteall\n";
            stream += files + "\nreset refs/tags/" + tag + "\nfrom refs/heads/main\n\n";
        };
        const int empty = blob("");
        commit("root", "M 100644 :" + std::to_string(blob("a small file\n")) + " README\n", false);
        std::string files;
        const std::string folder = std::string(250, 'p') + "/" + std::string(250, 'q') + "/" + std::string(250, 'r');
        for (int i = 0; i < kPaths; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "%05d", i);
            files += "M 100644 :" + std::to_string(empty) + " " + folder + "/" + name + std::string(245, 's') + "\n";
        }
        commit("paths", files, false);
        files.clear();
        for (int i = 0; i < kFull; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%03d/f%05d.txt", i % 100, i);
            files += "M 100644 :" + std::to_string(blob("file " + std::to_string(i) + "\n")) + " " + name + "\n";
        }
        commit("full", files, true);
        commit("emptied", "", true);
        // 49,990 lines of 104 bytes: 5,198,961 bytes.
        std::string near = "first line" + std::string(94, '.') + "\n";
        for (int k = 1; k < 49990; ++k) {
            char line[16];
            std::snprintf(line, sizeof line, "line %05d ", k);
            near += line + std::string(92, 'n') + "\n";
        }
        EXPECT_LT(near.size(), kShownFileBound.bytes);
        const int nearMark = blob(near);
        files.clear();
        for (int f = 0; f < 40; ++f) files += "M 100644 :" + std::to_string(nearMark) + " near/f" + std::to_string(f) + ".txt\n";
        commit("nearbound", files, true);
        // Each changes odd.txt, so that the file's history lists all three.
        auto oddCommit = [&](const std::string& tag, const std::string& author, const std::string& message) {
            const int changed = blob(tag + "\n");
            stream += "commit refs/heads/main\nauthor " + author + " 1700000000 +0000\ncommitter T <t@example.org> " +
                      "1700000000 +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\nM 100644 :" +
                      std::to_string(changed) + " odd.txt\n\nreset refs/tags/" + tag + "\nfrom refs/heads/main\n\n";
        };
        oddCommit("longmessage", "A <a@example.org>", longMessage_);
        oddCommit("longnames", longName_ + " <" + longEmail_ + ">", "long names\n");
        oddCommit("longsubject", "A <a@example.org>", longSubject_ + "\n");
        const std::string streamFile = dir_->sub("stream");
        test::writeFile(streamFile, stream);
        stream.clear();
        test::runCommand({"sh", "-c", "git fast-import --quiet <\"$0\"", streamFile}, w.path(), test::FixtureRepo::gitEnv());
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static constexpr int kPaths = 20000;
    static constexpr int kFull = 100000;
    static inline std::string longMessage_, longName_, longEmail_, longSubject_;
};

// The notices of a commit page whose own texts are cut short, linking the
// forms that hold them whole.
std::string messageCutNotice(const std::string& id) {
    return "<p class=\"usa-alert__text\">This commit's message is longer than one page shows: its start is above, "
           "and the whole message is in the <a class=\"usa-link\" href=\"/shapes/commit/" + id +
           ".patch\">patch</a> form.</p>";
}
std::string peopleCutNotice(const std::string& id) {
    return "<p class=\"usa-alert__text\">This commit's author or committer is longer than one page shows: the start "
           "of each is above, and the whole commit is in the <a class=\"usa-link\" href=\"/shapes/commit/" + id +
           ".txt\">raw</a> form.</p>";
}

// Each page is at most 4 MB in both layouts, and its first visit (git run
// and all) adds less than 64 MiB to the server's peak. Every file shown has
// its heading and one list entry; past those the page names the rest by
// their count and links the forms that hold them all. A message or a
// person cut short is said to be, once, with the form that holds it whole.
TEST_F(CommitShapesE2E, APageIsBoundedByEverythingItWrites) {
    constexpr size_t kPageBytes = 4000000;
    constexpr long kPeakKiB = 64 * 1024;
    struct Case {
        std::string tag;
        uint64_t files;
        size_t fewestShown, mostShown;
        bool messageCut = false, peopleCut = false;
    } const cases[] = {
        {"paths", kPaths, 100, 1000},
        {"emptied", kFull, 1000, 1000},
        {"nearbound", 40, 40, 40},
        {"longmessage", 1, 1, 1, true, false},
        {"longnames", 1, 1, 1, false, true},
        {"longsubject", 1, 1, 1, true, false},
    };
    const pid_t pid = server_->server().pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string id = trimmed(work_->git({"rev-parse", c.tag + "^{commit}"}));
        std::vector<std::string> headings;
        for (const char* layout : {"unified", "split"}) {
            SCOPED_TRACE(layout);
            long growth = 0;
            const test::HttpReply r = test::pageWithGrowth(pid, port(), "/shapes/commit/" + id + "?diff=" + layout, growth);
            ASSERT_EQ(r.status, 200) << r.head;
            EXPECT_LE(r.body.size(), kPageBytes);
            EXPECT_LT(growth, kPeakKiB);
            const std::vector<Section> sections = sectionsOf(r.body);
            EXPECT_GE(sections.size(), c.fewestShown);
            EXPECT_LE(sections.size(), c.mostShown);
            EXPECT_EQ(count(r.body, "href=\"#diff-"), sections.size());
            EXPECT_EQ(count(r.body, messageCutNotice(id)), size_t(c.messageCut));
            EXPECT_EQ(count(r.body, peopleCutNotice(id)), size_t(c.peopleCut));
            EXPECT_TRUE(totalsOf(r.body).starts_with(std::to_string(c.files) + " files changed, ")) << totalsOf(r.body);
            const uint64_t rest = c.files - sections.size();
            const std::string notice = "the first " + std::to_string(sections.size()) + " are below, and the other " +
                                       std::to_string(rest) + " are in the ";
            EXPECT_EQ(count(r.body, notice), rest == 0 ? 0u : 1u);
            if (rest != 0) {
                for (const char* form : {".stat\">stat", ".diff\">diff", ".patch\">patch"})
                    EXPECT_NE(r.body.find("<a class=\"usa-link\" href=\"/shapes/commit/" + id + form + "</a>"),
                              std::string::npos) << form;
                EXPECT_NE(totalsOf(r.body).find("not counting the lines of " + std::to_string(rest) + " files"), std::string::npos);
            }
            std::vector<std::string> ids;
            for (const Section& s : sections) ids.push_back(s.id);
            if (headings.empty()) headings = ids;
            EXPECT_EQ(ids, headings) << "the layouts show different files";
        }
    }
}

// `text` as a JSON string holds it: these texts hold no byte JSON escapes
// but a line feed and a quotation mark.
std::string jsonText(const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '\n' ? "\\n" : ch == '"' ? "\\\"" : std::string(1, ch);
    return out;
}

// What the page shows of a text past its bound is the text's start, at
// most 4 KiB of a first line, 64 KiB of the rest of a message and 1 KiB of
// a name or an address; the forms git writes, and the JSON, hold the texts
// whole within the same bounds of memory.
TEST_F(CommitShapesE2E, ACommitsOwnTextsAreShownFromTheirStart) {
    constexpr long kPeakKiB = 64 * 1024;
    const std::string rest = longMessage_.substr(longMessage_.find('\n'));
    struct Case {
        std::string tag, shown, json;
    } const cases[] = {
        {"longsubject", "<h3>" + test::escaped(longSubject_.substr(0, 4096)) + "</h3><code></code>",
         "\"message\":\"" + jsonText(longSubject_ + "\n") + "\"}"},
        {"longmessage",
         "<h3>a long message</h3><code>" + test::escaped(vimo::trimLineFeeds(rest.substr(0, 65536))) + "</code>",
         "\"message\":\"" + jsonText(longMessage_) + "\"}"},
        {"longnames",
         "<span>" + test::escaped(longName_.substr(0, 1024) + " <" + longEmail_.substr(0, 1024) + ">") +
             " 2023-11-14 22:13:20+00:00</span>",
         "{\"name\":\"" + jsonText(longName_) + "\",\"email\":\"" + longEmail_ + "\","},
    };
    const pid_t pid = server_->server().pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string commit = trimmed(work_->git({"rev-parse", c.tag + "^{commit}"}));
        const std::string page = test::get200(port(), "/shapes/commit/" + commit);
        EXPECT_EQ(count(page, c.shown), 1u);
        const std::string raw = work_->git({"cat-file", "commit", commit});
        const std::string patch =
            work_->git({"format-patch", "--stdout", "--full-index", "--patience", commit + "^..." + commit});
        const std::pair<std::string, std::string> forms[] = {{".txt", raw}, {".patch", patch}, {".json", ""}};
        for (const auto& [form, whole] : forms) {
            long growth = 0;
            const test::HttpReply r = test::pageWithGrowth(pid, port(), "/shapes/commit/" + commit + form, growth);
            ASSERT_EQ(r.status, 200) << form;
            EXPECT_LT(growth, kPeakKiB) << form;
            if (form == ".json") EXPECT_EQ(count(r.body, c.json), 1u) << "the JSON does not hold the text whole";
            else EXPECT_TRUE(r.body == whole) << form << ": " << r.body.size() << " bytes, git's " << whole.size();
        }
    }
}

// A row of the log, of a file's history and of the branches writes at most
// 512 bytes of a first line and 128 of a name or an address, counted once
// escaped and marked where it is cut, so that a list of such commits stays
// within the page's bound: a "&" writes five bytes ("&amp;") and a '"' six
// ("&quot;"), so a row shows 102, 21 and 25 of them.
TEST_F(CommitShapesE2E, AListRowIsBoundedByItsCommitsTexts) {
    constexpr size_t kPageBytes = 4000000;
    constexpr long kPeakKiB = 64 * 1024;
    struct Case {
        std::string path;
        size_t names;  // the rows of the commit with the long names
        size_t subjectBytes;
        size_t personBytes;
    } const cases[] = {
        {"/shapes/log/", 1, 512, 128},
        {"/shapes/history/main/odd.txt", 1, 512, 128},
        {"/shapes/heads/", 0, 512, 128},  // main's commit is the long first line's
    };
    const pid_t pid = server_->server().pid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string subject = ">" + test::escaped(longSubject_.substr(0, c.subjectBytes / 5) + "…") + "</a>";
        const std::string name = "<span>" + test::escaped(longName_.substr(0, c.personBytes / 6) + "…") + "</span>";
        const std::string email = "title=\"" + test::escaped(longEmail_.substr(0, c.personBytes / 5) + "…") + "\"";
        long growth = 0;
        const test::HttpReply r = test::pageWithGrowth(pid, port(), c.path, growth);
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_LE(r.body.size(), kPageBytes);
        EXPECT_LT(growth, kPeakKiB);
        EXPECT_EQ(count(r.body, subject), 1u);
        EXPECT_EQ(count(r.body, name), c.names);
        EXPECT_EQ(count(r.body, email), c.names);
    }
}

// The count of the files not shown, the totals that leave their lines
// out, and the notices of texts cut short are markup the Nu HTML checker
// takes.
TEST_F(CommitShapesE2E, HtmlCheckerFindsNothingAvoidable) {
    const std::string id = trimmed(work_->git({"rev-parse", "emptied^{commit}"}));
    const test::HttpReply r = test::httpGet(port(), "/shapes/commit/" + id);
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("are below, and the other"), std::string::npos);
    const std::string file = dir_->sub("emptied.html");
    test::writeFile(file, r.body);
    std::vector<std::string> files{file};
    for (const std::string tag : {"longmessage", "longnames"}) {
        const std::string commit = trimmed(work_->git({"rev-parse", tag + "^{commit}"}));
        const std::string page = test::get200(port(), "/shapes/commit/" + commit);
        ASSERT_NE(page.find("is longer than one page shows"), std::string::npos) << tag;
        files.push_back(dir_->sub(tag + ".html"));
        test::writeFile(files.back(), page);
    }
    expectNuClean(files);
}

}  // namespace
}  // namespace mk
