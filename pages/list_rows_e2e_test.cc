// The lists from outside over pushes that once made them as large as their
// texts: branches on commits whose first line is 4 KB of "&", annotated
// tags whose messages are 1 MB of "&<" lines, and one folder of 100,000
// empty files. Each row costs a bounded number of bytes, the tags are
// listed without reading their messages, a tag's own page shows the start
// of its message and says so, and a folder is listed up to its bound with
// the count of the rest and the plain listing that holds them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pages/commit_text.h"
#include "pages/test/owned_server.h"
#include "pages/test/peak_memory.h"
#include "pages/tree_data.h"
#include "templates/lib/escape.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

// A page, with what it added to the server's peak memory and the server's
// CPU ticks while it was made.
struct Measured {
    test::HttpReply reply;
    long growthKiB = 0;
    long ticks = 0;
};
Measured measure(pid_t pid, uint16_t port, const std::string& path) {
    Measured m;
    const long before = long(test::processTicks(pid).own);
    m.reply = test::pageWithGrowth(pid, port, path, m.growthKiB);
    m.ticks = long(test::processTicks(pid).own) - before;
    return m;
}

class ListRowsE2E : public test::OwnedServerSuite<ListRowsE2E> {
  protected:
    static void SetUpTestSuite() {
        test::FixtureValues v;
        const bool made = makeCachedWork("ListRowsE2E", v, [](const test::FixtureRepo& w, test::FixtureValues&) {
            // The wide folder written as tree bytes: fast-import and mktree
            // take tens of seconds over one folder of 100,000 entries.
            const std::string empty = test::trimmed(w.git({"hash-object", "-w", "-t", "blob", "/dev/null"}));
            std::string rawId;
            for (size_t i = 0; i < 40; i += 2) rawId += static_cast<char>(std::stoi(empty.substr(i, 2), nullptr, 16));
            auto folderOf = [&](int entries) {
                std::string folder;
                for (int i = 0; i < entries; ++i) {
                    char entry[32];
                    std::snprintf(entry, sizeof entry, "100644 f%06d", i);
                    folder += entry;
                    folder += '\0';
                    folder += rawId;
                }
                const std::string folderFile = w.path() + "/../folder";
                test::writeFile(folderFile, folder);
                const std::string id = test::trimmed(w.git({"hash-object", "-w", "-t", "tree", folderFile}));
                std::remove(folderFile.c_str());
                return id;
            };
            const std::string wide = folderOf(kWide);
            const std::string oneOver = folderOf(int(kTreeRowsShown) + 1);
            const std::string streamFile = w.path() + "/../stream";
            test::writeFile(streamFile, fastImportStream(wide, oneOver));
            test::runCommand({"sh", "-c", "git fast-import --quiet <\"$0\"", streamFile}, w.path(),
                             test::FixtureRepo::gitEnv());
            std::remove(streamFile.c_str());
            // As a push leaves them: the tags deltas of one another.
            w.git({"repack", "-adq"});
        });
        if (made) serve({{"rows", work_->path() + "/.git"}});
    }

    // The fixture's history, made by git fast-import: too many files for a
    // work tree; `wide` is the id of the folder of kWide empty files,
    // `oneOver` of one with a single entry past the listing's bound.
    static std::string fastImportStream(const std::string& wide, const std::string& oneOver) {
        std::string stream = "blob\nmark :1\ndata 13\na small file\n\n";
        stream += "commit refs/heads/main\nmark :2\ncommitter T <t@example.org> 1700000000 +0000\ndata 5\nroot\n"
                  "M 100644 :1 README\nM 040000 " + wide + " wide\nM 040000 " + oneOver + " one-over\n\n";
        const int root = 2;
        // Each branch on a commit of its own, so that each row reads its own.
        for (int b = 0; b < kBranches; ++b) {
            const std::string message = subject_ + "\n\nbranch " + std::to_string(b) + "\n";
            stream += "commit refs/heads/b" + std::to_string(b) +
                      "\ncommitter T <t@example.org> 1700000000 +0000\ndata " + std::to_string(message.size()) + "\n" +
                      message + "from :" + std::to_string(root) + "\n\n";
        }
        for (int t = 0; t < kTags; ++t) {
            // Each its own object: the tagger's time differs.
            stream += "tag t" + std::to_string(t) + "\nfrom :" + std::to_string(root) +
                      "\ntagger T <t@example.org> " + std::to_string(1700000000 + t) + " +0000\ndata " +
                      std::to_string(tagMessage_.size()) + "\n" + tagMessage_ + "\n";
        }
        return stream;
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static constexpr int kWide = 100000;
    static constexpr int kBranches = 200;
    static constexpr int kTags = 40;
    static inline const std::string subject_ = std::string(4096, '&');
    static inline const std::string tagMessage_ = [] {
        std::string m;
        for (int i = 0; i < 333333; ++i) m += "&<\n";
        return m;
    }();
};

// A branch row writes at most the start of its commit's first line,
// counted as it is written: "&" escapes to five bytes, so the row keeps a
// fifth as many of them as of letters, and costs about a kilobyte, not the
// 20 KB the whole line escaped once cost nor the 3 KB of 512 of its bytes.
TEST_F(ListRowsE2E, ABranchRowIsBoundedByWhatItWrites) {
    const test::HttpReply r = test::httpGet(port(), "/rows/heads/");
    ASSERT_EQ(r.status, 200) << r.head;
    const std::string start = std::string(kRowSubjectBytes / 5, '&');
    EXPECT_EQ(writtenPrefix(subject_, kRowSubjectBytes), start);
    EXPECT_EQ(count(r.body, ">" + test::escaped(start + "…") + "<"), size_t(kBranches));
    size_t branchRows = 0;
    for (const std::string& row : test::tableRows(r.body)) {
        if (row.find("/commit/") == std::string::npos) continue;
        ++branchRows;
        EXPECT_LT(row.size(), 1100u) << row;
    }
    EXPECT_EQ(branchRows, size_t(kBranches) + 1);  // and main
    EXPECT_LT(r.body.size(), size_t(kBranches) * 1100 + 20000);
}

// The tag list and the log, which labels its rows with the tags, read no
// tag's message: 40 MB of messages cost neither the memory nor the CPU of
// reading them. The list still orders the tags by their tagger's time.
TEST_F(ListRowsE2E, TagsAreListedWithoutTheirMessages) {
    const pid_t pid = server_->server().pid();
    for (const std::string path : {"/rows/tags/", "/rows/log/"}) {
        SCOPED_TRACE(path);
        const Measured m = measure(pid, port(), path);
        ASSERT_EQ(m.reply.status, 200) << m.reply.head;
        if (test::kPeakMemoryMeasured) {
            EXPECT_LT(m.growthKiB, 8 * 1024);
        }
        // Reading the messages took seconds; the headers take a few
        // hundredths.
        EXPECT_LT(m.ticks, 100);
        EXPECT_LT(m.reply.body.size(), size_t(200000));
        for (int t = 0; t < kTags; ++t) EXPECT_NE(m.reply.body.find(">t" + std::to_string(t) + "<"), std::string::npos) << t;
    }
    const std::string list = test::get200(port(), "/rows/tags/");
    EXPECT_LT(list.find(">t39<"), list.find(">t38<"));
    EXPECT_LT(list.find(">t1<"), list.find(">t0<"));
}

// A tag's page shows the start of its message within the commit page's
// bounds and says that it is cut.
TEST_F(ListRowsE2E, ATagPageShowsTheStartOfItsMessage) {
    const test::HttpReply r = test::httpGet(port(), "/rows/tags/t7");
    ASSERT_EQ(r.status, 200) << r.head;
    const std::string shown = tagMessage_.substr(0, 2 + kShownMessageBytes);
    EXPECT_EQ(count(r.body, "<code>" + test::escaped(vimo::trimLineFeeds(shown)) + "</code>"), 1u);
    EXPECT_EQ(count(r.body, "This tag's message or tagger is longer than one page shows"), 1u);
    EXPECT_LT(r.body.size(), size_t(400000));
}

// The link to the plain listing of a folder cut short.
std::string plainLink(const std::string& plain) {
    return "<a class=\"usa-link\" href=\"" + plain + "\">plain listing</a>";
}

// A folder of 100,000 entries lists its first 1,000, says how many it left
// out and links the plain listing, which holds them all; the page costs
// what 1,000 rows and one read of the tree cost.
TEST_F(ListRowsE2E, AWideFolderIsListedUpToItsBound) {
    const pid_t pid = server_->server().pid();
    const Measured m = measure(pid, port(), "/rows/tree/main/wide/");
    ASSERT_EQ(m.reply.status, 200) << m.reply.head;
    const std::string& page = m.reply.body;
    EXPECT_EQ(count(page, "<td class=\"objblob\">"), kTreeRowsShown);
    EXPECT_NE(page.find(">f000999<"), std::string::npos);
    EXPECT_EQ(page.find(">f001000<"), std::string::npos);
    const size_t notice = page.find("more entries");
    EXPECT_EQ(count(page, "This folder holds 99000 more entries than one page lists. Its " +
                              plainLink("/rows/plain/main/wide/") + " holds them all."),
              1u)
        << (notice == std::string::npos ? "no notice" : page.substr(notice - 100, 400));
    EXPECT_LT(page.size(), size_t(1000000));
    EXPECT_LT(m.ticks, 100);
    if (test::kPeakMemoryMeasured) {
        EXPECT_LT(m.growthKiB, 32 * 1024);
    }

    const test::HttpReply plain = test::httpGet(port(), "/rows/plain/main/wide/");
    ASSERT_EQ(plain.status, 200);
    // The repository's name and the folder's path, then a line an entry.
    EXPECT_EQ(count(plain.body, "\n"), size_t(2 + kWide)) << plain.body.substr(0, 300);

    // The column browser lists the folder as the page does.
    const std::string tree = test::trimmed(work_->git({"rev-parse", "main:wide"}));
    const test::HttpReply column = test::httpGet(port(), "/rows/miller/main/" + tree + "?name=wide&prefix=%2fwide",
                                                 "hx-request: true\r\n");
    ASSERT_EQ(column.status, 200) << column.head;
    EXPECT_EQ(count(column.body, "<td class=\"objblob\">"), kTreeRowsShown);
    EXPECT_EQ(count(column.body, "<p class=\"mcolumn-notice\">99000 more entries are in the " +
                                     plainLink("/rows/plain/main/wide/") + ".</p>"),
              1u)
        << column.body.substr(column.body.size() - 600);
}

// One entry past the bound is one more entry, in the page and the column.
TEST_F(ListRowsE2E, OneEntryPastTheBoundIsCountedAsOne) {
    const std::string page = test::get200(port(), "/rows/tree/main/one-over/");
    EXPECT_EQ(count(page, "<td class=\"objblob\">"), kTreeRowsShown);
    EXPECT_EQ(count(page, "This folder holds 1 more entry than one page lists. Its " +
                              plainLink("/rows/plain/main/one-over/") + " holds them all."),
              1u);
    const std::string tree = test::trimmed(work_->git({"rev-parse", "main:one-over"}));
    const test::HttpReply column = test::httpGet(
        port(), "/rows/miller/main/" + tree + "?name=one-over&prefix=%2fone-over", "hx-request: true\r\n");
    ASSERT_EQ(column.status, 200) << column.head;
    EXPECT_EQ(count(column.body, "<p class=\"mcolumn-notice\">1 more entry is in the " +
                                     plainLink("/rows/plain/main/one-over/") + ".</p>"),
              1u)
        << column.body.substr(column.body.size() - 600);
}

// The column's notice is read whole in a browser, at a desk's width and a
// phone's: no line of it runs past the column's edge.
TEST_F(ListRowsE2E, TheColumnsNoticeIsWholeInABrowser) {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    const std::string out = std::string(MK_BINARY_DIR) + "/list_rows_notice";
    std::filesystem::create_directories(out);
    test::CommandResult run =
        test::runCommand({"node", std::string(MK_SOURCE_DIR) + "/pages/test/folder_notice_browser.mjs",
                          "http://127.0.0.1:" + std::to_string(port()), out, "/rows/miller/main/", "wide"},
                         MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "ok 1280\nok 390\ndone\n") << run.err;
}

// A folder within the bound has no notice.
TEST_F(ListRowsE2E, AFolderWithinTheBoundHasNoNotice) {
    const std::string page = test::get200(port(), "/rows/tree/main/");
    EXPECT_EQ(page.find("more entries than one page lists"), std::string::npos);
    EXPECT_EQ(page.find("more entry than one page lists"), std::string::npos);
    EXPECT_NE(page.find(">wide/<"), std::string::npos);
}

// Commits whose authors' addresses are past what a row shows of them: one
// within what the commit page shows, one past that too. The rows of the
// log, the file's history and the branches show the start of the address
// and "…", and the commit and tag pages the start of one past their own
// bound, but each person has one avatar, the whole address's, on every
// page.
class RowAvatarE2E : public test::OwnedServerSuite<RowAvatarE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        // Each address's commit changes README, and has its own branch and
        // tag; the longer one's is main's tip.
        std::string stream;
        for (size_t i = 0; i < std::size(addresses_); ++i) {
            const std::string who = name_ + " <" + addresses_[i] + "> " + std::to_string(1700000000 + i) + " +0000\n";
            const std::string text = "hello " + std::to_string(i) + "\n";
            const std::string mark = std::to_string(i + 1);
            stream += "commit refs/heads/main\nmark :" + mark + "\nauthor " + who + "committer " + who + "data " +
                      std::to_string(subject_.size()) + "\n" + subject_;
            if (i > 0) stream += "from :" + std::to_string(i) + "\n";
            stream += "M 100644 inline README\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
            stream += "reset refs/heads/b" + std::to_string(i) + "\nfrom :" + mark + "\n\n";
            stream += "tag t" + std::to_string(i) + "\nfrom :" + mark + "\ntagger " + who +
                      "data 4\ntag\n\n";
        }
        // A branch of its own whose commit's first line is fifty characters
        // of three bytes each: short for a person, long for a byte bound.
        const std::string who = "Jun <jun@example.org> 1700000100 +0000\n";
        stream += "commit refs/heads/jp\nauthor " + who + "committer " + who + "data " +
                  std::to_string(jpSubject_.size() + 1) + "\n" + jpSubject_ + "\nfrom refs/heads/main\n" +
                  "M 100644 inline jp.txt\ndata 3\njp\n\n";
        const std::string streamFile = w.path() + "/../stream";
        test::writeFile(streamFile, stream);
        test::runCommand({"sh", "-c", "git fast-import --quiet <\"$0\"", streamFile}, w.path(),
                         test::FixtureRepo::gitEnv());
        std::remove(streamFile.c_str());
        serve({{"avatar", w.path() + "/.git"}});
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    // The avatar's address for `email`, digested by md5sum.
    static std::string avatarOf(const std::string& email) {
        const std::string sum = test::runCommand({"sh", "-c", "printf %s \"$0\" | md5sum", email}).out;
        return "https://www.gravatar.com/avatar/" + sum.substr(0, 32) + "?d=identicon&AMP;s=14";
    }

    static inline const std::string jpSubject_ = [] {
        std::string line;
        for (int i = 0; i < 5; ++i) line += "履歴の行と記録の行を";
        return line;
    }();
    // A first line and a name past what a row shows of them, as the
    // branches' above.
    static inline const std::string subject_ = std::string(4096, '&') + "\n";
    static inline const std::string name_ = std::string(300, 'n');
    // Past a row's bound; and past the commit page's too.
    static inline const std::string addresses_[] = {std::string(200, 'a') + "@example.org",
                                                     std::string(kShownPersonBytes + 500, 'b') + "@example.org"};
};

TEST_F(RowAvatarE2E, EveryPageShowsTheWholeAddressesAvatar) {
    ASSERT_GT(addresses_[1].size(), kShownPersonBytes);
    for (size_t i = 0; i < std::size(addresses_); ++i) {
        const std::string& address = addresses_[i];
        SCOPED_TRACE(address.size());
        const std::string whole = avatarOf(address);
        const std::string id = test::trimmed(work_->git({"rev-parse", "b" + std::to_string(i)}));
        const std::string commit = test::get200(port(), "/avatar/commit/" + id);
        EXPECT_EQ(count(commit, "src=\"" + whole + "\""), 2u);  // author and committer
        EXPECT_EQ(count(commit, "src=\"https://www.gravatar.com/avatar/"), 2u);
        const std::string tag = test::get200(port(), "/avatar/tags/t" + std::to_string(i));
        EXPECT_EQ(count(tag, "src=\"" + whole + "\""), 1u);
        EXPECT_EQ(count(tag, "src=\"https://www.gravatar.com/avatar/"), 1u);
        for (const std::string path : {"/avatar/log/", "/avatar/history/main/README", "/avatar/heads/"}) {
            SCOPED_TRACE(path);
            const std::string page = test::get200(port(), path);
            const std::string cut = std::string(writtenPrefix(address, kRowPersonBytes));
            ASSERT_LT(cut.size(), address.size());
            // main and b1 are one commit: the longer address heads two
            // branch rows.
            const size_t rows = path == "/avatar/heads/" && i == 1 ? 2 : 1;
            EXPECT_EQ(count(page, "src=\"" + whole + "\""), rows);
            EXPECT_EQ(count(page, "src=\"" + avatarOf(cut + "…") + "\""), 0u);
            // The address itself is shown cut, in the row's title and text.
            EXPECT_EQ(count(page, "title=\"" + test::escaped(cut + "…") + "\""), rows);
        }
    }
}

// Every list's row of a commit whose first line, author's name and
// address are all past what a row shows is held to one bound, and cuts the
// commit's texts at the same bytes: the history's row of a commit shows
// what the log's shows, its two more cells of links the only bytes it adds.
TEST_F(RowAvatarE2E, EveryListsRowIsBoundedAlike) {
    std::map<std::string, std::string> logRows;  // by the commit's link
    // The cells a row writes of its commit's texts, in the row's order.
    auto texts = [](const std::string& row) {
        std::string out;
        const std::pair<std::string_view, char> cells[] = {
            {"commit/", '<'}, {"<span>n", '<'}, {"title=\"aaaa", '"'}, {"title=\"bbbb", '"'}};
        for (const auto& [mark, end] : cells) {
            const size_t at = row.find(mark);
            if (at == std::string::npos) continue;
            out += row.substr(at, row.find(end, at + mark.size()) - at);
            out += '\n';
        }
        return out;
    };
    for (const std::string path : {"/avatar/log/", "/avatar/history/main/README", "/avatar/heads/"}) {
        SCOPED_TRACE(path);
        const std::string page = test::get200(port(), path);
        size_t rows = 0;
        for (const std::string& row : test::tableRows(page)) {
            const size_t link = row.find("commit/");
            if (link == std::string::npos) continue;
            ++rows;
            const std::string commit = row.substr(link, 47);
            if (path == "/avatar/log/") {
                EXPECT_LT(row.size(), 1500u) << row;
                logRows[commit] = row;
            }
            // The log labels a commit with its annotated tag as well, which
            // the history (own ids alone) does not.
            if (path == "/avatar/history/main/README") {
                const std::string& log = logRows.at(commit);
                EXPECT_LE(row.size(), log.size() + kHistoryRowLinksBytes) << row;
                EXPECT_EQ(texts(row), texts(log));
                EXPECT_EQ(count(texts(row), "&hellip;"), 3u) << texts(row);
            }
        }
        EXPECT_EQ(rows, path == "/avatar/heads/" ? 4u : 2u);
    }
}

// A first line of fifty characters of three bytes each is whole on both
// the log's row and the history's of its commit, and written alike.
TEST_F(RowAvatarE2E, AFiftyCharacterJapaneseSubjectIsWholeOnEveryList) {
    ASSERT_EQ(jpSubject_.size(), 150u);
    const std::string id = test::trimmed(work_->git({"rev-parse", "jp"}));
    std::string cells;
    for (const std::string& path : {"/avatar/log/?from=" + id, std::string("/avatar/history/jp/jp.txt")}) {
        SCOPED_TRACE(path);
        const std::string page = test::get200(port(), path);
        size_t found = 0;
        for (const std::string& row : test::tableRows(page)) {
            if (row.find("commit/" + id) == std::string::npos) continue;
            ++found;
            const size_t at = row.find(">" + jpSubject_ + "<");
            ASSERT_NE(at, std::string::npos) << row;
            if (cells.empty()) cells = row.substr(at, jpSubject_.size() + 2);
            EXPECT_EQ(row.substr(at, jpSubject_.size() + 2), cells);
            EXPECT_EQ(row.find(test::escaped("…")), std::string::npos) << row;
        }
        EXPECT_EQ(found, 1u);
    }
}

}  // namespace
}  // namespace mk
