// The costliest views from outside: a blame that costs git more than the
// bound of the other runs behind pages answers whole, and a commit's plain
// forms and a blame at a commit are paid for once, kept in the data
// directory for the next view and never read across repositories.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// `lines` lines of "0" or "1" drawn from `seed`: any two such files share
// most of their lines in no order, so that the blame of a file rewritten
// so in each of many commits hands most lines down through every one of
// them, a whole-file diff each. 30,000 lines through 60 commits cost git
// 2-3 s of CPU on the machine this was written on: past a bound of 1 s.
std::string coinLines(uint64_t seed, size_t lines) {
    std::string out;
    out.reserve(lines * 2);
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (size_t i = 0; i < lines; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        out += (x >> 63) != 0 ? "1\n" : "0\n";
    }
    return out;
}

constexpr int kCommits = 60;
constexpr size_t kLines = 30000;

// What a view cost the server, in clock ticks: its own threads' and its
// reaped children's (git's).
struct Cost {
    long own = 0, git = 0;
    long total() const { return own + git; }
};

Cost costOf(pid_t server, const std::function<void()>& view) {
    const test::ProcessTicks before = test::processTicks(server);
    view();
    const test::ProcessTicks after = test::processTicks(server);
    return {long(after.own - before.own), long(after.reaped - before.reaped)};
}

// The kept results in the data directory: each file's head, which names
// the commit, the form and the path it is for.
std::vector<std::string> keptHeads(const std::string& dataDir) {
    std::vector<std::string> out;
    const std::string folder = dataDir + "/kept-results";
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.starts_with(".new-")) continue;
        out.push_back(test::readFile(folder + "/" + name).substr(0, 400));
    }
    ::closedir(d);
    return out;
}

// A page's footer names the time it was made at and how long it took.
std::string withoutMadeAt(const std::string& page) {
    static const std::regex madeAt(R"re( at [0-9-]+ [0-9:+]+ in [0-9]+ms</div>)re");
    return std::regex_replace(page, madeAt, "</div>");
}

size_t keptFor(const std::vector<std::string>& heads, const std::string& commit, const std::string& form) {
    size_t n = 0;
    for (const std::string& h : heads)
        if (h.find("\ncommit " + commit + "\nform " + form + "\n") != std::string::npos) ++n;
    return n;
}

// The kept file of `form` of `commit`, or "" when there is none.
std::string keptFile(const std::string& dataDir, const std::string& commit, const std::string& form) {
    const std::string folder = dataDir + "/kept-results";
    std::string found;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string path = folder + "/" + e->d_name;
        if (e->d_name[0] != '.' && keptFor({test::readFile(path).substr(0, 400)}, commit, form) == 1) found = path;
    }
    ::closedir(d);
    return found;
}

uint64_t keptBytes(const std::string& dataDir) {
    uint64_t total = 0;
    const std::string folder = dataDir + "/kept-results";
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
        struct stat st;
        if (::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
    }
    ::closedir(d);
    return total;
}

// One byte of the file at `path`, at `offset`, changed where it lies: the
// file keeps its name, its length and its inode, as after a bad block or a
// hand's edit.
void changeByteAt(const std::string& path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
    c = c == 'a' ? 'b' : 'a';
    EXPECT_EQ(::pwrite(fd, &c, 1, offset), 1);
    ::close(fd);
}

// A GET read to its end, and whether that end was a reset rather than a
// close: a reset tells the client that what came is not the whole answer.
struct Ended {
    test::HttpReply reply;
    bool reset = false;
};

Ended getToEnd(uint16_t port, const std::string& path) {
    Ended out;
    const int fd = test::connectLoopback(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    std::string got;
    // Far more reads than the answers here take, each wait bounded.
    for (int i = 0; i < 100000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) != 1) {
            ADD_FAILURE() << path << ": the answer never ended";
            break;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, size_t(n));
            continue;
        }
        out.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    ::close(fd);
    out.reply = test::parseHttpReply(got);
    return out;
}

// How many log lines hold `text`, once at least `atLeast` do (the server
// writes its log as it goes; a test reads it after the answer).
size_t toldLines(test::Server& server, const std::string& text, size_t atLeast) {
    EXPECT_TRUE(test::eventually([&] { return test::count(server.log(), text) >= atLeast; })) << server.log();
    return test::count(server.log(), text);
}

// Every run but the blame's stops at 1 s of CPU here; the blame has its own
// bound, left as it is. The shown bound lets the page show every row of
// the file. The blame's seconds of git's CPU are many more on the clock on
// a busy machine: the deadline of a page's git run, which no test here
// checks, is out of the way with the other waits' bounds.
class CostlyViewsE2E : public test::OwnedServerSuite<CostlyViewsE2E> {
  protected:
    static void SetUpTestSuite() {
        test::FixtureValues v;
        if (!makeCachedWork("CostlyViewsE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
                test::HistoryStream h;
                for (int c = 0; c < kCommits; ++c)
                    h.commit("main", "version " + std::to_string(c), 1704067200 + 60 * c,
                             {{"coins.txt", coinLines(uint64_t(c), kLines)}, {"small.txt", std::to_string(c) + "\n"}});
                h.run(w);
                out.set("tip", test::trimmed(w.git({"rev-parse", "main"})));
                out.set("before", test::trimmed(w.git({"rev-parse", "main~"})));
            }))
            return;
        tip_ = v.get("tip");
        before_ = v.get("before");
        serve({{"coins", work_->path() + "/.git"}},
              test::waitsAside({.env = {{"MK_GIT_CPU_BOUND", "1"}, {"MK_SHOWN_FILE_BOUND", "67108864,50000"}}}));
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static pid_t pid() { return server_->server().pid(); }
    static std::string log() { return server_->server().log(); }

    static inline std::string tip_, before_;
};

// git's own blame of the file: how many groups of lines it finds.
size_t blameGroups(const std::string& porcelain) {
    static const std::regex group(R"re((^|\n)[0-9a-f]{40} [0-9]+ [0-9]+ [0-9]+\n)re");
    return size_t(std::distance(std::sregex_iterator(porcelain.begin(), porcelain.end(), group), std::sregex_iterator()));
}

TEST_F(CostlyViewsE2E, ABlamePastTheOtherRunsBoundAnswersWhole) {
    const long tick = sysconf(_SC_CLK_TCK);
    test::HttpReply r;
    const Cost cost = costOf(pid(), [&] { r = test::httpGet(port(), "/coins/blame/" + tip_ + "/coins.txt"); });
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    // git worked past the 1 s at which every other run here stops.
    EXPECT_GT(cost.git, tick) << "the blame cost git " << cost.git << " ticks: too little to show its room";
    // Every line, grouped as git groups them, and no notice of a cut.
    EXPECT_EQ(test::count(r.body, " id=\"L"), kLines);
    const std::string porcelain = work_->git({"blame", "-p", tip_, "--", "coins.txt"});
    EXPECT_EQ(test::count(r.body, "<tr class=\"fulldetail\" id=\"L"), blameGroups(porcelain));
    EXPECT_EQ(r.body.find("blame is longer than one page shows"), std::string::npos);
    EXPECT_EQ(test::count(log(), "stopped at its bound"), 0u) << log();
}

// Each costly view, twice: the second is the first byte for byte, runs no
// git and costs the server a small part of the first. One result is kept
// for each.
TEST_F(CostlyViewsE2E, ASecondViewCostsASmallPartOfTheFirst) {
    struct View {
        std::string path, commit, form;
    };
    const std::string base = "/coins/commit/" + tip_;
    const std::vector<View> views = {
        {base + ".stat", tip_, "stat"},
        {base + ".diff", tip_, "diff"},
        {base + ".patch", tip_, "patch within 67108864"},
        {"/coins/blame/" + before_ + "/coins.txt", before_, "blame"},
    };
    const std::string data = server_->dataDir();
    for (const View& v : views) {
        SCOPED_TRACE(v.path);
        test::HttpReply first, second;
        const Cost one = costOf(pid(), [&] { first = test::httpGet(port(), v.path); });
        const Cost two = costOf(pid(), [&] { second = test::httpGet(port(), v.path); });
        ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
        ASSERT_EQ(second.status, 200) << second.body.substr(0, 300);
        // A page says when and how fast it was made; nothing else of it
        // may differ.
        EXPECT_TRUE(withoutMadeAt(first.body) == withoutMadeAt(second.body));
        EXPECT_EQ(first.header("content-type"), second.header("content-type"));
        // git ran for the first view, and not for the second.
        EXPECT_GT(one.git, 0);
        EXPECT_EQ(two.git, 0);
        EXPECT_LE(two.total() * 4, one.total()) << one.own << "+" << one.git << " then " << two.own;
        EXPECT_EQ(keptFor(keptHeads(data), v.commit, v.form), 1u);
    }
    // The forms are git's own.
    EXPECT_TRUE(test::get200(port(), base + ".diff") ==
                work_->git({"diff-tree", "--patch", "--full-index", "--patience", before_, tip_}));
}

// The repository deleted and made again under its name, from the same
// history: its store is another, so it reads none of the results the first
// kept, and keeps its own.
TEST_F(CostlyViewsE2E, ARepositoryMadeAgainReadsNoneOfTheOldResults) {
    const std::string path = "/coins/commit/" + before_ + ".stat";
    const std::string data = server_->dataDir();
    const std::string first = test::get200(port(), path);
    ASSERT_EQ(keptFor(keptHeads(data), before_, "stat"), 1u);
    const std::string at = server_->gitDir("coins");
    const std::string id = test::readFile(at + "/.store-id");
    ASSERT_EQ(id.size(), 33u);
    // The new folder takes the old one's place in one step: the name
    // never names a half-made repository.
    test::runCommand({"cp", "-r", work_->path() + "/.git", at + ".new"});
    test::runCommand({"git", "--git-dir", at + ".new", "config", "core.bare", "true"});
    ASSERT_EQ(::renameat2(AT_FDCWD, (at + ".new").c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
    test::runCommand({"rm", "-rf", at + ".new"});
    // A worker that kept the old folder open sees it gone at its next
    // request and opens the new one; that request may not find the HEAD.
    EXPECT_TRUE(test::eventually([&] { return test::httpGet(port(), path).status == 200; })) << log();
    EXPECT_EQ(test::get200(port(), path), first);
    EXPECT_EQ(keptFor(keptHeads(data), before_, "stat"), 2u);
    EXPECT_NE(test::readFile(at + "/.store-id"), id);
}

// A blame's kept result changed where it lies is not read: the page is
// made from git's blame again, the page of the first view, and the file
// is kept whole again.
TEST_F(CostlyViewsE2E, AChangedKeptBlameIsMadeAgain) {
    const std::string path = "/coins/blame/" + tip_ + "/small.txt";
    const std::string data = server_->dataDir();
    const std::string first = test::get200(port(), path);
    const std::string file = keptFile(data, tip_, "blame");
    ASSERT_FALSE(file.empty());
    const std::string whole = test::readFile(file);
    // git's porcelain ends with the file's one line, "\t59\n": its last
    // digit shows on the page.
    ASSERT_TRUE(whole.ends_with("\t" + std::to_string(kCommits - 1) + "\n")) << whole;
    changeByteAt(file, off_t(whole.size() - 2));
    ASSERT_EQ(test::readFile(file).size(), whole.size());
    EXPECT_TRUE(withoutMadeAt(test::get200(port(), path)) == withoutMadeAt(first));
    EXPECT_TRUE(test::readFile(file) == whole);
    EXPECT_EQ(toldLines(server_->server(), "no longer holds what was kept", 1), 1u);
}

// The folder's bound, set small: 100,000 bytes in all, so a result of at
// most 25,000. Each of six commits writes 20,000 bytes of its own (the
// five after the root are viewed); a seventh, 60,000. Answers past 8,192 bytes go out as they are made, past
// what the server holds for one.
constexpr uint64_t kKeptBound = 100000;

class KeptBoundE2E : public test::OwnedServerSuite<KeptBoundE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        test::HistoryStream h;
        auto text = [](int c, size_t bytes) {
            std::string t;
            for (int i = 0; t.size() < bytes; ++i) t += "commit " + std::to_string(c) + " line " + std::to_string(i) + "\n";
            return t;
        };
        for (int c = 0; c < 6; ++c)
            h.commit("main", "six " + std::to_string(c), 1704067200 + 60 * c, {{"f" + std::to_string(c), text(c, 20000)}});
        h.commit("main", "large", 1704067600, {{"large", text(9, 60000)}});
        h.run(w);
        for (int c = 6; c >= 0; --c) commits_.push_back(test::trimmed(w.git({"rev-parse", "main~" + std::to_string(c)})));
        serve({{"b", w.path() + "/.git"}, {"u", w.path() + "/.git"}},
              {.env = {{"MK_KEPT_RESULTS_BYTES", std::to_string(kKeptBound)}, {"MK_HELD_ANSWER_BOUND", "8192"}}});
    }
    void SetUp() override { ASSERT_NE(port(), 0u) << "the server did not start"; }

    static std::string diff(const std::string& c) {
        return work_->git({"diff-tree", "--patch", "--full-index", "--patience", c + "~", c});
    }
    static inline std::vector<std::string> commits_;
};

// The folder never holds more than its bound: the results used least
// lately go first, a result past a quarter of it is never kept, and every
// answer, kept, read back or not kept, is git's whole.
TEST_F(KeptBoundE2E, TheOldestGoPastTheBoundAndEveryAnswerIsWhole) {
    const std::string data = server_->dataDir();
    ASSERT_EQ(commits_.size(), 7u);
    // The five after the root, whose diffs are against a parent.
    const std::vector<std::string> five(commits_.begin() + 1, commits_.begin() + 6);
    for (const std::string& c : five) {
        SCOPED_TRACE(c);
        const std::string want = diff(c);
        ASSERT_GT(want.size(), 20000u);
        ASSERT_LT(want.size(), 24000u);
        EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".diff") == want);
        EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".diff") == want);
        EXPECT_EQ(keptFor(keptHeads(data), c, "diff"), 1u);
        EXPECT_LE(keptBytes(data), kKeptBound);
    }
    // Five results of over 20,000 bytes passed the bound: the first went.
    const std::vector<std::string> heads = keptHeads(data);
    EXPECT_EQ(keptFor(heads, five.front(), "diff"), 0u);
    EXPECT_EQ(keptFor(heads, five.back(), "diff"), 1u);
    EXPECT_LT(heads.size(), five.size());
    // Past a quarter of the bound: whole, and not kept.
    const std::string large = commits_.back();
    const std::string want = diff(large);
    ASSERT_GT(want.size(), kKeptBound / 2);
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + large + ".diff") == want);
    EXPECT_EQ(keptFor(keptHeads(data), large, "diff"), 0u);
    EXPECT_LE(keptBytes(data), kKeptBound);
    // The one that went is made again, whole.
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + five.front() + ".diff") == diff(five.front()));
    EXPECT_EQ(keptFor(keptHeads(data), five.front(), "diff"), 1u);
}

// A kept file cut short (a crash before its bytes reached the disk) is
// not the result: the view runs git again, answers whole and keeps it
// whole.
TEST_F(KeptBoundE2E, AKeptFileCutShortIsNeverSent) {
    const std::string data = server_->dataDir();
    const std::string c = commits_[2];
    const std::string want = diff(c);
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".diff") == want);
    const std::string file = keptFile(data, c, "diff");
    ASSERT_FALSE(file.empty());
    const std::string whole = test::readFile(file);
    ASSERT_EQ(::truncate(file.c_str(), off_t(whole.size() - 100)), 0);
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".diff") == want);
    EXPECT_TRUE(test::readFile(keptFile(data, c, "diff")) == whole);
}

// A store identity file that names none (here empty) keeps the results of
// its repository off: every view is git's whole, none is kept, the file is
// left as it was, and the log says so once.
TEST_F(KeptBoundE2E, AStoreIdNamingNoStoreKeepsNothingAndSaysSoOnce) {
    const std::string data = server_->dataDir();
    const std::string idFile = server_->gitDir("u") + "/.store-id";
    test::writeFile(idFile, "");
    const std::string c = commits_[3];
    for (int i = 0; i < 2; ++i) {
        const std::string body = test::get200(port(), "/u/commit/" + c + ".stat");
        EXPECT_NE(body.find("f3"), std::string::npos) << body.substr(0, 300);
    }
    EXPECT_EQ(keptFor(keptHeads(data), c, "stat"), 0u);
    EXPECT_EQ(test::readFile(idFile), "");
    EXPECT_EQ(test::count(server_->server().log(), "names no store"), 1u) << server_->server().log();
}


// A kept file changed where it lies, its length kept, is never sent as
// the result. Still held (a .stat, under the 8,192 bytes held here), the
// answer is git's own, made again; already going out (a .diff), the
// answer is cut by a reset, and the next view is git's. Either way the
// file is kept whole again, and the log says so once each time.
TEST_F(KeptBoundE2E, AKeptFileChangedInPlaceIsNeverSent) {
    enum class Where { FirstByte, MiddleByte, LastByte, Digest };
    struct Case {
        std::string suffix;
        size_t commit;
        Where where;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {".stat", 1, Where::MiddleByte, false},
        {".stat", 2, Where::Digest, false},
        {".diff", 3, Where::FirstByte, true},
        {".diff", 4, Where::LastByte, true},
    };
    const std::string data = server_->dataDir();
    size_t told = 0;
    for (const Case& k : cases) {
        const std::string c = commits_[k.commit];
        const std::string path = "/b/commit/" + c + k.suffix;
        SCOPED_TRACE(path);
        // git's own, kept by this view.
        const std::string want = test::get200(port(), path);
        ASSERT_EQ(want.size() > 8192, k.streamed) << want.size();
        const std::string file = keptFile(data, c, k.suffix.substr(1));
        ASSERT_FALSE(file.empty());
        const std::string whole = test::readFile(file);
        ASSERT_TRUE(whole.ends_with(want));
        const off_t result = off_t(whole.size() - want.size());
        switch (k.where) {
            case Where::FirstByte: changeByteAt(file, result); break;
            case Where::MiddleByte: changeByteAt(file, result + off_t(want.size() / 2)); break;
            case Where::LastByte: changeByteAt(file, off_t(whole.size() - 1)); break;
            // The head's first line: "kept", the length, the digest.
            case Where::Digest: changeByteAt(file, off_t(whole.find(' ', 5) + 1 + 10)); break;
        }
        ASSERT_EQ(test::readFile(file).size(), whole.size());
        ASSERT_FALSE(test::readFile(file) == whole);
        const Ended changed = getToEnd(port(), path);
        ++told;
        if (k.streamed) {
            EXPECT_TRUE(changed.reset) << "a cut answer ended as a whole one: " << changed.reply.head;
            EXPECT_FALSE(changed.reply.header("content-length")) << changed.reply.head;
            struct stat st;
            EXPECT_NE(::lstat(file.c_str(), &st), 0) << "the changed file was left";
            EXPECT_TRUE(test::get200(port(), path) == want);
        } else {
            EXPECT_FALSE(changed.reset);
            EXPECT_EQ(changed.reply.status, 200) << changed.reply.head;
            EXPECT_TRUE(changed.reply.body == want);
        }
        EXPECT_TRUE(test::readFile(file) == whole);
        EXPECT_EQ(toldLines(server_->server(), "no longer holds what was kept", told), told);
    }
    // The server answers on, from what it kept.
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + commits_[3] + ".diff") == diff(commits_[3]));
}

// The tests below never view the .stat of commits_[3]: the store test
// above checks that it is not kept, in whatever order they run.
//
// Only a regular file is read in a result's place: a FIFO (whose open
// would wait for a writer for good, holding a worker), a link or an empty
// folder is never opened, and is removed so that the result is kept there.
// A folder holding something is left as it is, said once. Each view is
// git's whole, and the server answers on.
TEST_F(KeptBoundE2E, OnlyAFileIsReadInAResultsPlace) {
    const std::string data = server_->dataDir();
    const std::string elsewhere = data + "/elsewhere";
    std::string linked;
    struct Case {
        std::string what;
        size_t commit;
        std::function<void(const std::string& at, const std::string& whole)> put;
        bool makesWay;
    };
    const std::vector<Case> cases = {
        {"a FIFO", 1, [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         true},
        {"a link to a copy of the result", 2,
         [&](const std::string& at, const std::string& whole) {
             linked = whole;
             test::writeFile(elsewhere, whole);
             ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
         },
         true},
        {"an empty folder", 4, [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
         true},
        {"a folder holding a file", 5,
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             test::writeFile(at + "/held", "not ours\n");
         },
         false},
    };
    size_t removed = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = "/b/commit/" + commits_[k.commit] + ".stat";
        const std::string want = test::get200(port(), path);
        const std::string file = keptFile(data, commits_[k.commit], "stat");
        ASSERT_FALSE(file.empty());
        const std::string whole = test::readFile(file);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        k.put(file, whole);
        // Two views: a worker held by each would be two.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(test::get200(port(), path) == want);
        EXPECT_EQ(test::httpGet(port(), "/robots.txt").status, 200);
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        if (k.makesWay) {
            ++removed;
            // Kept there again, which only a run of git does.
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (S_ISREG(st.st_mode)) {
                EXPECT_TRUE(test::readFile(file) == whole);
            }
            EXPECT_EQ(toldLines(server_->server(), "in the place of kept-results/", removed), removed);
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(test::readFile(file + "/held"), "not ours\n");
            EXPECT_EQ(toldLines(server_->server(), "is in a result's place and is not a file", 1), 1u);
            test::runCommand({"rm", "-rf", file});
        }
    }
    // What the link named is left as it was.
    EXPECT_FALSE(linked.empty());
    EXPECT_TRUE(test::readFile(elsewhere) == linked);
}

// The folder removed by hand while the server runs (to free its space,
// say) is made again at the next result, which is kept in it. A file in
// the folder's place turns keeping off, said once, while every view is
// still git's whole; once the place is free, results are kept again.
TEST_F(KeptBoundE2E, ARemovedFolderIsMadeAgain) {
    const std::string data = server_->dataDir();
    const std::string folder = data + "/kept-results";
    test::Server& server = server_->server();
    const std::string a = commits_[1], b = commits_[2], c = commits_[4];
    test::get200(port(), "/b/commit/" + a + ".stat");
    ASSERT_EQ(keptFor(keptHeads(data), a, "stat"), 1u);

    test::runCommand({"rm", "-rf", folder});
    const std::string wantB = test::get200(port(), "/b/commit/" + b + ".stat");
    EXPECT_NE(wantB.find("f2"), std::string::npos) << wantB;
    EXPECT_EQ(keptFor(keptHeads(data), b, "stat"), 1u);
    EXPECT_EQ(keptFor(keptHeads(data), a, "stat"), 0u);
    EXPECT_EQ(toldLines(server, "was gone, and is made again", 1), 1u);
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + b + ".stat") == wantB);

    test::runCommand({"rm", "-rf", folder});
    test::writeFile(folder, "not a folder\n");
    const std::string wantC = test::get200(port(), "/b/commit/" + c + ".stat");
    EXPECT_NE(wantC.find("f4"), std::string::npos) << wantC;
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".stat") == wantC);
    EXPECT_EQ(toldLines(server, "the kept results are off: kept-results", 1), 1u);
    EXPECT_EQ(test::readFile(folder), "not a folder\n");

    ASSERT_EQ(::unlink(folder.c_str()), 0);
    EXPECT_TRUE(test::get200(port(), "/b/commit/" + c + ".stat") == wantC);
    EXPECT_EQ(keptFor(keptHeads(data), c, "stat"), 1u);
    EXPECT_EQ(toldLines(server, "was gone, and is made again", 2), 2u);
    EXPECT_EQ(test::count(server.log(), "the kept results are off: kept-results"), 1u);
}

}  // namespace
}  // namespace mk
