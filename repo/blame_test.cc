// The porcelain reader on hand-made output (the shapes git writes and the
// ones it does not) and on the output of the real `git blame`.
#include "repo/blame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

using test::FixtureRepo;
using test::TempDir;

const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(40, 'c');

std::string details(const std::string& summary, const std::string& tz = "+0100") {
    return "author Ann Author\nauthor-mail <ann@example.org>\nauthor-time 1700000000\nauthor-tz " + tz +
           "\ncommitter Cy Committer\ncommitter-mail <cy@example.org>\ncommitter-time 1700003600\n"
           "committer-tz " + tz + "\nsummary " + summary + "\n";
}

std::vector<BlameEntry> parseAll(std::string_view out) {
    BlameLines lines(out);
    std::vector<BlameEntry> entries;
    for (;;) {
        Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
        EXPECT_TRUE(e) << "unexpected error on: " << out;
        if (!e || !*e) break;
        entries.push_back(**e);
    }
    return entries;
}

TEST(BlameLines, SplitsAtEveryLineFeedWithTheLastPiece) {
    BlameLines lines("a\n\nb\n");
    std::vector<std::string> got;
    while (auto l = lines.next()) got.emplace_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", ""}));
    BlameLines none("");
    EXPECT_EQ(none.next(), std::optional<std::string_view>(""));
    EXPECT_EQ(none.next(), std::nullopt);
}

TEST(ParseBlameEntry, AGroupOfThreeLines) {
    const std::string out = A + " 1 1 3\n" + details("first") + "boundary\nfilename f.txt\n\tone\n" + A +
                            " 2 2\n\ttwo\n" + A + " 3 3\n\t\n";
    std::vector<BlameEntry> e = parseAll(out);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].commit_id.text(), A);
    EXPECT_EQ(e[0].count, 3u);
    EXPECT_EQ(e[0].author.name, "Ann Author");
    EXPECT_EQ(e[0].author.email, "<ann@example.org>");
    EXPECT_EQ(e[0].committer.name, "Cy Committer");
    // 1700003600 is 2023-11-14 23:13:20 UTC, 00:13:20 the next day at +0100.
    ASSERT_TRUE(e[0].committer.at);
    EXPECT_EQ(e[0].committer.at->hour, 0);
    EXPECT_EQ(e[0].committer.at->minute, 13);
    EXPECT_EQ(e[0].committer.at->zone, 60);
    EXPECT_EQ(e[0].summary, "first");
    EXPECT_FALSE(e[0].previous_id);
    EXPECT_EQ(e[0].filename, "f.txt");
    EXPECT_EQ(e[0].line, "one");
    // Inside the group: no count, no details, no time.
    EXPECT_EQ(e[1].count, 0u);
    EXPECT_EQ(e[1].final_line, 2u);
    EXPECT_EQ(e[1].author.name, "");
    EXPECT_FALSE(e[1].committer.at);
    EXPECT_EQ(e[1].line, "two");
    // An empty line of the file is a lone TAB.
    EXPECT_EQ(e[2].line, "");
}

TEST(ParseBlameEntry, ShapesGitWrites) {
    struct Case {
        const char* name;
        std::string out;
        uint32_t orig, final, count;
        std::string summary, previous, previousName, filename, line;
    };
    const std::vector<Case> cases = {
        {"a commit seen again: four fields, no details", A + " 7 9 2\n\tagain\n", 7, 9, 2, "", "", "", "", "again"},
        {"previous with blanks in the name: the rest of the line",
         B + " 3 4 1\n" + details("mv") + "previous " + C + " old dir/a b.txt\nfilename new dir/a b.txt\n\tx\n", 3, 4,
         1, "mv", C, "old dir/a b.txt", "new dir/a b.txt", "x"},
        {"a quoted name stays as git wrote it",
         B + " 1 1 1\nprevious " + C + " \"a\\tb\"\nfilename \"a\\tb\"\n\ty\n", 1, 1, 1, "", C, "\"a\\tb\"",
         "\"a\\tb\"", "y"},
        {"lines that are not read", A + " 1 1 1\nboundary\nfuture-key value\n\tz\n", 1, 1, 1, "", "", "", "", "z"},
        {"a carriage return stays in the line", A + " 1 1 1\n\tcr\r\n", 1, 1, 1, "", "", "", "", "cr\r"},
        {"fields after the count are ignored", A + " 1 2 3 4\n\tq\n", 1, 2, 3, "", "", "", "", "q"},
        {"the output ends before the content line", A + " 1 1 1\nsummary s", 1, 1, 1, "s", "", "", "", ""},
        {"line numbers at the 32-bit top", A + " 4294967295 4294967295 1\n\tt\n", 4294967295u, 4294967295u, 1, "", "",
         "", "", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlameEntry> e = parseAll(c.out);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].orig_line, c.orig);
        EXPECT_EQ(e[0].final_line, c.final);
        EXPECT_EQ(e[0].count, c.count);
        EXPECT_EQ(e[0].summary, c.summary);
        EXPECT_EQ(e[0].previous_id ? std::string(e[0].previous_id->text()) : "", c.previous);
        EXPECT_EQ(e[0].previous_filename, c.previousName);
        EXPECT_EQ(e[0].filename, c.filename);
        EXPECT_EQ(e[0].line, c.line);
    }
}

TEST(ParseBlameEntry, TheEndOfTheOutput) {
    for (std::string out : {std::string(), std::string("\n"), A + " 1 1 1\n\tx\n"}) {
        BlameLines lines(out);
        size_t n = 0;
        for (;;) {
            Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
            ASSERT_TRUE(e);
            if (!*e) break;
            ++n;
        }
        EXPECT_EQ(n, out.size() > 1 ? 1u : 0u);
        // And stays at the end.
        Result<std::optional<BlameEntry>> again = parseBlameEntry(lines);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
    }
}

// A page shapes each commit's details once, as they are first read, and
// reads the rows twice: once for what they cost, then as many as it shows.
int shaped = 0;
Status shapeForTest(std::pmr::memory_resource&, BlameCommit& c) {
    ++shaped;
    c.summary = c.summary.substr(0, 3);
    return {};
}

TEST(BlameRows, EachCommitIsShapedOnceAndARestartStopsAtItsLimit) {
    // A's lines 1 and 3 around B's line 2: git writes A's details once.
    const std::string out = A + " 1 1 1\n" + details("first of A") + "filename f.txt\n\tone\n" + B + " 2 2 1\n" +
                            details("first of B") + "filename f.txt\n\ttwo\n" + A + " 3 3 1\n\tthree\n";
    std::pmr::monotonic_buffer_resource mem;
    shaped = 0;
    BlameRows rows(&mem, out, shapeForTest);
    auto all = [&] {
        std::vector<std::string> seen;
        for (;;) {
            Result<std::optional<BlameRow>> row = rows.next();
            EXPECT_TRUE(row);
            if (!row || !*row) break;
            seen.push_back(std::string((*row)->line) + ":" + std::string((*row)->group->summary));
        }
        return seen;
    };
    EXPECT_EQ(all(), (std::vector<std::string>{"one:fir", "two:fir", "three:fir"}));
    EXPECT_EQ(shaped, 2);
    for (uint64_t limit : {0, 2, 3, 10}) {
        SCOPED_TRACE(limit);
        rows.restart(limit);
        const std::vector<std::string> want = {"one:fir", "two:fir", "three:fir"};
        EXPECT_EQ(all(), std::vector<std::string>(want.begin(), want.begin() + std::min<uint64_t>(limit, 3)));
    }
    EXPECT_EQ(shaped, 2);
}

TEST(ParseBlameEntry, OutputGitDoesNotWriteIsAnError) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"short id", std::string(39, 'a') + " 1 1 1\n\tx\n"},
        {"upper-case id", std::string(40, 'A') + " 1 1 1\n\tx\n"},
        {"two fields", A + " 1\n\tx\n"},
        {"a number that is not decimal", A + " 1 x 1\n\tx\n"},
        {"a number past 32 bits", A + " 1 4294967296 1\n\tx\n"},
        {"a signed number", A + " 1 -1 1\n\tx\n"},
        {"an empty detail line", A + " 1 1 1\n\n\tx\n"},
        {"author broken off", A + " 1 1 1\nauthor a\nauthor-mail <m>\n"},
        {"author out of order", A + " 1 1 1\nauthor a\nauthor-time 1\nauthor-mail <m>\nauthor-tz +0000\n\tx\n"},
        {"committer missing its zone", A + " 1 1 1\ncommitter c\ncommitter-mail <m>\ncommitter-time 1\n\tx\n"},
        {"previous without a name", A + " 1 1 1\nprevious " + B + "\n\tx\n"},
        {"previous with an empty name", A + " 1 1 1\nprevious " + B + " \n\tx\n"},
        {"previous with a short id", A + " 1 1 1\nprevious abc name\n\tx\n"},
    };
    for (const auto& [name, out] : cases) {
        SCOPED_TRACE(name);
        BlameLines lines(out);
        Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), Error::InvalidFormat);
    }
}

// A commit whose date git cannot read itself is written with what git
// made of it: "0" and the zone "(unknown)" for seconds that are no count
// or a missing or unreadable zone. The group reads whole, without a time.
// A zone of four digits git reads whatever their values ("+9999" is 100
// hours and 39 minutes), and so does the group.
TEST(ParseBlameEntry, TimesGitCouldNotReadLeaveNoTime) {
    for (const char* tz : {"+9999", "+0099"}) {
        SCOPED_TRACE(tz);
        const std::string out = A + " 1 1 1\n" + details("odd zone", tz) + "filename f.txt\n\tx\n";
        BlameLines lines(out);
        Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
        ASSERT_TRUE(e && *e);
        ASSERT_TRUE((*e)->committer.at);
        EXPECT_EQ((*e)->committer.at->zone, std::string_view(tz) == "+9999" ? 6039 : 99);
    }
    for (const char* tz : {"(unknown)", "0100", "+ab:c"}) {
        SCOPED_TRACE(tz);
        const std::string out = A + " 1 1 1\n" + details("odd date", tz) + "filename f.txt\n\tx\n";
        BlameLines lines(out);
        Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
        ASSERT_TRUE(e) << errorName(e.error());
        ASSERT_TRUE(*e);
        EXPECT_EQ((*e)->author.name, "Ann Author");
        EXPECT_EQ((*e)->committer.name, "Cy Committer");
        EXPECT_FALSE((*e)->author.at);
        EXPECT_FALSE((*e)->committer.at);
        EXPECT_EQ((*e)->summary, "odd date");
        EXPECT_EQ((*e)->line, "x");
    }
    const std::string out = A + " 1 1 1\nauthor a\nauthor-mail <m>\nauthor-time -5\nauthor-tz +0000\n\tx\n";
    BlameLines lines(out);
    Result<std::optional<BlameEntry>> e = parseBlameEntry(lines);
    ASSERT_TRUE(e && *e);
    EXPECT_FALSE((*e)->author.at);
}

// ---- against the real git ----

struct BlameFixture {
    TempDir dir;
    FixtureRepo repo = FixtureRepo::init(dir.sub("r"));
    FileDesc fd;
    std::string root, rename, change, last;

    BlameFixture() {
        repo.write("old name.txt", "one\ntwo\nthree\n");
        repo.write("crlf.txt", "a\r\nb\r\n");
        repo.write("empty.txt", "");
        repo.write("bin.dat", std::string("\0\x01\xff\n\0x\n", 7));
        root = repo.commit("first");
        std::filesystem::create_directories(repo.path() + "/dir x");
        repo.git({"mv", "old name.txt", "dir x/new n\xc3\xa4me \"q\".txt"});
        rename = repo.commit("rename");
        repo.write("dir x/new n\xc3\xa4me \"q\".txt", "one\nTWO\nthree\nfour");
        repo.write("crlf.txt", "a\r\nB\r\nc");
        change = repo.commit("change\n\nbody");
        repo.write("dir x/new n\xc3\xa4me \"q\".txt", "zero\none\nTWO\nthree\nfour");
        last = repo.commit("a line on top");
        fd = FileDesc(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    std::vector<BlameEntry> blame(const std::string& path, std::string& keep) {
        Result<std::string> out = getBlame(fd.get(), *ObjId::fromHex(last), path, {});
        EXPECT_TRUE(out);
        keep = out ? *out : std::string();
        return parseAll(keep);
    }

    // "<id> <final line>" of every line, from git's plain blame form.
    std::vector<std::string> plainBlame(const std::string& path) {
        std::istringstream in(repo.git({"blame", "-l", "-s", "--root", "-n", last, "--", path}));
        std::vector<std::string> rows;
        std::string line;
        while (std::getline(in, line)) rows.push_back(line.substr(0, 40));
        return rows;
    }
};

TEST(GetBlame, AgreesWithGitOnEveryLine) {
    BlameFixture f;
    for (std::string path : {"dir x/new n\xc3\xa4me \"q\".txt", "crlf.txt", "bin.dat"}) {
        SCOPED_TRACE(path);
        std::string keep;
        std::vector<BlameEntry> e = f.blame(path, keep);
        std::vector<std::string> want = f.plainBlame(path);
        ASSERT_EQ(e.size(), want.size());
        for (size_t i = 0; i < e.size(); ++i) {
            EXPECT_EQ(e[i].commit_id.text(), want[i]) << "line " << i + 1;
            EXPECT_EQ(e[i].final_line, i + 1);
        }
    }
}

TEST(GetBlame, RenamedFileWithQuotedNamesAndTheLastLineWithoutLineFeed) {
    BlameFixture f;
    std::string keep;
    std::vector<BlameEntry> e = f.blame("dir x/new n\xc3\xa4me \"q\".txt", keep);
    ASSERT_EQ(e.size(), 5u);
    std::pmr::monotonic_buffer_resource mem;
    // Line 1 from the last commit; its previous is the change, under the
    // new name, which git quotes for its double quotes.
    EXPECT_EQ(e[0].commit_id.text(), f.last);
    ASSERT_TRUE(e[0].previous_id);
    EXPECT_EQ(e[0].previous_id->text(), f.change);
    EXPECT_EQ(*unquoteGitName(&mem, e[0].previous_filename), "dir x/new n\xc3\xa4me \"q\".txt");
    EXPECT_EQ(e[0].summary, "a line on top");
    // Lines 2 and 4 from the root, under the old name: a boundary commit,
    // no previous; the second group of the root has no details.
    EXPECT_EQ(e[1].commit_id.text(), f.root);
    EXPECT_FALSE(e[1].previous_id);
    EXPECT_EQ(e[1].filename, "old name.txt");
    EXPECT_EQ(e[1].summary, "first");
    EXPECT_EQ(e[3].commit_id.text(), f.root);
    EXPECT_EQ(e[3].summary, "");
    EXPECT_NE(e[3].count, 0u);
    // Line 3 from the change, previous the rename under the new name.
    EXPECT_EQ(e[2].commit_id.text(), f.change);
    EXPECT_EQ(e[2].summary, "change");
    ASSERT_TRUE(e[2].previous_id);
    EXPECT_EQ(e[2].previous_id->text(), f.rename);
    EXPECT_EQ(e[2].orig_line, 2u);
    // The file's last line has no line feed; git's output still has one.
    EXPECT_EQ(e[4].line, "four");
}

TEST(GetBlame, CrlfBinaryAndEmpty) {
    BlameFixture f;
    std::string keep;
    std::vector<BlameEntry> crlf = f.blame("crlf.txt", keep);
    ASSERT_EQ(crlf.size(), 3u);
    EXPECT_EQ(crlf[0].line, "a\r");
    EXPECT_EQ(crlf[1].line, "B\r");
    EXPECT_EQ(crlf[2].line, "c");
    std::vector<BlameEntry> bin = f.blame("bin.dat", keep);
    ASSERT_EQ(bin.size(), 2u);
    EXPECT_EQ(bin[0].line, std::string_view("\0\x01\xff", 3));
    EXPECT_EQ(bin[1].line, std::string_view("\0x", 2));
    std::vector<BlameEntry> empty = f.blame("empty.txt", keep);
    EXPECT_EQ(keep, "");
    EXPECT_TRUE(empty.empty());
}

TEST(GetBlame, AFailedRunIsAnErrorNotAnEmptyBlame) {
    BlameFixture f;
    // A path that is not in the commit: git exits 128.
    Result<std::string> missing = getBlame(f.fd.get(), *ObjId::fromHex(f.last), "no such file", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::Unexpected);
    // A path that looks like an option stays a path after "--".
    f.repo.write("-n", "dash\n");
    const std::string dash = f.repo.commit("dash");
    Result<std::string> out = getBlame(f.fd.get(), *ObjId::fromHex(dash), "-n", {});
    ASSERT_TRUE(out);
    std::vector<BlameEntry> e = parseAll(*out);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].line, "dash");
}

// A store that blocks git (its list of alternates a FIFO nobody writes, so
// the run waits in open(2) for ever): the run ends at its deadline, killed
// and reaped. A deadline that never came would hang the test, so the wait
// is the run's own and no clock is read here.
TEST(GetBlame, AStuckRunEndsAtItsDeadline) {
    BlameFixture f;
    ASSERT_EQ(::mkfifo((f.repo.path() + "/.git/objects/info/alternates").c_str(), 0644), 0);
    Result<std::string> out =
        getBlame(f.fd.get(), *ObjId::fromHex(f.last), "crlf.txt", RunBound{std::chrono::milliseconds(200), -1});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::GitRunDeadline);
    // Reaped: this process has no child left.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace mk::git
