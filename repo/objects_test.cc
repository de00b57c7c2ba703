// Commit, tag, tree and user-line parsers; tree lookups and walks; the
// object store's handling of damaged packs and its caches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "repo/git_repo.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

// The string is built from data and size, so the formatted text needs no terminating NUL.
std::string display(const DateTime& t) {
    auto f = formatDateTime(t);
    return std::string(f.data(), f.size());
}
// An absent time becomes "none", so the tables below can state a missing date as ordinary expected
// text and compare it like a present one.
std::string display(const std::optional<DateTime>& t) { return t ? display(*t) : "none"; }

// A Status tests true on success. Turning both outcomes into text lets a table hold "ok" or an
// error name in one column, and a failed comparison prints the name rather than a number.
std::string errorOf(const Status& s) { return s ? "ok" : std::string(errorName(s.error())); }

// The result starts with one empty string and each separator opens another, so n separators give n
// + 1 pieces and empty pieces are kept: "a||b" split on '|' gives "a", "", "b". A trailing
// separator leaves an empty last piece, and empty text gives one empty piece.
std::vector<std::string> splitOn(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// What git shows of a person, "name|address|seconds|zone", the zone as the
// minutes git reads in its "+hhmm" (the last two digits minutes, the rest
// hours: "+0099" is 01:39), written "+hh:mm", or "" for a line whose date
// git does not show.
std::string personAsGitShows(const std::string& name, const std::string& email, const std::string& seconds,
                             const std::string& iso) {
    // Stays empty when there is no date, which gives "name|address|" and matches what personAsRead
    // builds for a person without a time.
    std::string at;
    if (!seconds.empty()) {
        // Git's ISO date ends in a space and the zone, so "2023-11-14 22:13:20 +0000" gives
        // "+0000".
        const std::string zone = iso.substr(iso.rfind(' ') + 1);  // "+hhmm"
        // The sign is cut off before the conversion, so the division and remainder below work on a
        // number that is not negative; zone[0] puts the sign back in the output.
        const long long number = std::stoll(zone.substr(1));
        // The last two digits are minutes even above 59: "+0099" gives 0 * 60 + 99 = 99 minutes,
        // printed as 01:39, and "+9999" gives 99 * 60 + 99 = 6039, printed as 100:39.
        const long long minutes = number / 100 * 60 + number % 100;
        char text[32];
        // The width of two is a minimum, so three-digit hours such as 100 are printed whole.
        std::snprintf(text, sizeof text, "%c%02lld:%02lld", zone[0], minutes / 60, minutes % 60);
        // Going through a number drops leading zeros, so seconds written 0001700000000 compare
        // equal to the 1700000000 that personAsRead prints. The unsigned conversion also takes
        // values above the signed 64-bit range.
        at = std::to_string(std::stoull(seconds)) + "|" + text;
    }
    return name + "|" + email + "|" + at;
}

// Builds the same "name|address|seconds|zone" text as personAsGitShows, but from the parsed
// person, so the two can be compared as plain strings.
std::string personAsRead(const UserAndAt& u) {
    std::string at;
    if (u.at) {
        // The instant is kept in milliseconds and does not depend on the zone; dividing by 1000
        // gives the seconds git prints.
        const int64_t ms = toUnixMillisSigned(*u.at);
        const std::string shown = display(*u.at);  // "...+hh:mm"
        // The date and time, as in "2023-11-14T22:13:20", take 19 characters, so the rest is the
        // zone. This holds while the year has four digits and the text carries no fraction of a
        // second.
        at = std::to_string(ms / 1000) + "|" + shown.substr(19);
    }
    return std::string(u.name) + "|" + std::string(u.email) + "|" + at;
}

// Person lines of every shape a push may carry, written into commits by git
// and read back through the store: each reads as `git show` shows it.
TEST(Parsers, PeopleReadAsGitShowsThem) {
    // Where at is null the expected text comes from git itself; where it is set, the name and
    // e-mail still come from git but the time must equal this string.
    struct {
        const char* line;
        // The time, where git's %at is not the instant it shows: the epoch
        // for seconds git cannot hold; and where the page cannot hold git's
        // time, the last second of 9999 for a later one. Otherwise git's own.
        const char* at = nullptr;
    } cases[] = {
        {"A U Thor <author@example.com> 86400 -0700"},
        {"A<a@u.example> 1700000000 +0000"},  // no space before "<"
        {"A <a@u.example>1700000000 +0000"},
        {"A <a@u.example>  1700000000  +0000"},
        {"A <a@u.example> 1700000000 +0000 trailing"},
        {"A   <a@u.example> 1700000000 +0100"},
        {"A\t<a@u>\t1700000000\t+0000"},
        {"A <a>b@c> 1700000000 +0000"},
        {"A <a@u> <b@v> 1700000000 -0130"},
        {"A>B <a@u> 1700000000 +0000"},
        {" A <a@u> 1700000000 +0545"},
        {"<a@u> 1700000000 +0000"},  // no name
        {"A <> 1700000000 +0000"},
        {"<>"},
        {"A a@u 1700000000 +0000"},  // no "<": nobody
        {"A <a@u 1700000000 +0000"},  // no ">": nobody
        {"A <a@u>"},
        {"A <a@u> 1700000000"},  // no zone
        {"A <a@u> +0000"},
        {"A <a@u> 17e8 +0000"},
        {"A <a@u> -5 +0000"},
        {"A <a@u> 1700000000 + 0100"},
        {"A <a@u> 1700000000 +0000>"},  // the date stands after the last ">"
        {"A <a@u> 0001700000000 +0000"},
        {"A <a@u> 3600 -0100"},
        {"A <a@u> 253402300799 +0000"},
        {"A <a@u> 253402300800 +0000", "9999-12-31T23:59:59+00:00"},
        {"A <a@u> 253402300800 +9999", "9999-12-31T23:59:59+00:00"},
        {"A <a@u> 253402300800 -0700", "9999-12-31T16:59:59-07:00"},
        {"A <a@u> 1700000000 -0000"},
        {"A <a@u> 1700000000 +0"},
        {"A <a@u> 1700000000 +0030"},
        {"A <a@u> 1700000000 +3145"},
        {"A <a@u> 1700000000 +ab"},
        {"A <a@u> 18446744073709551615 +0000", "1970-01-01T00:00:00+00:00"},
        {"A <a@u> 99999999999999999999 +0530", "1970-01-01T00:00:00+00:00"},
        {"A <a@u> 12345678901234567890 +0000", "1970-01-01T00:00:00+00:00"},
        {"A <a@u> 1700000000 +9999"},
        {"A <a@u> 1700000000 +9959"},
        {"A <a@u> 1700000000 +123456"},
        {"A <a@u> 1700000000 +0520"},
        {"A <a@u> 1700000000 +5"},
        {"A <a@u> 1700000000 +0099"},
        {"A <a@u> 1700000000 -0007"},
    };
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    std::vector<std::string> ids;
    // Eight fields for a commit, four for the author and then the same four for the committer,
    // parted by the byte 0x1f. No test line contains that byte, so it cannot be taken for part of
    // a name, while '|' or a space could be. The -s keeps the diff out, which leaves one output
    // line for each commit.
    std::vector<std::string> args = {"show", "-s", "--format=%an%x1f%ae%x1f%at%x1f%ai%x1f%cn%x1f%ce%x1f%ct%x1f%ci"};
    // The same line is used for author and committer, so both headers go through every shape in
    // the table. The ids are appended in table order, and the output is later matched to the cases
    // by position.
    for (const auto& c : cases) {
        ids.push_back(g.writeObject("commit", "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor " +
                                                  std::string(c.line) + "\ncommitter " + c.line + "\n\nsubject\n"));
        args.push_back(ids.back());
    }
    // One git process shows all the commits, in the order of the arguments, so shown[i] belongs to
    // cases[i].
    const std::vector<std::string> shown = splitOn(g.git(args), '\n');
    // The output ends in a line feed, which leaves an empty last piece after the split, so the
    // count may exceed the number of cases. Fewer would make the indexing below run past the end.
    ASSERT_GE(shown.size(), std::size(cases));
    // The store works from an open descriptor of the git directory. It is declared before the pool
    // and the store, so it is closed after both have been destroyed; keep this order in the other
    // tests too.
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Adds the raw person line to any failure message in this round, since the loop index
        // alone would say little.
        SCOPED_TRACE(cases[i].line);
        const std::vector<std::string> f = splitOn(shown[i], '\x1f');
        // Stops the test when the split did not give eight fields, because f[0] to f[7] are read
        // next. The raw output is printed to show what git wrote instead.
        ASSERT_EQ(f.size(), 8u) << shown[i];
        // The second argument turns caching off for this read.
        const Result<const Commit*> c = repo.getCommit(*ObjId::fromHex(ids[i]), false);
        // Two checks are needed: a result can be without error and still hold a null pointer,
        // which is how the store answers for an object of another kind.
        ASSERT_TRUE(c.ok() && *c != nullptr);
        // The usual case: git's own output is the expected value for both people.
        if (cases[i].at == nullptr) {
            EXPECT_EQ(personAsRead((*c)->author), personAsGitShows(f[0], f[1], f[2], f[3]));
            EXPECT_EQ(personAsRead((*c)->committer), personAsGitShows(f[4], f[5], f[6], f[7]));
            continue;
        }
        // Git's seconds differ from the instant expected here, so just the name and e-mail are
        // compared with git and the time with the table.
        for (const UserAndAt* u : {&(*c)->author, &(*c)->committer}) {
            EXPECT_EQ(std::string(u->name) + "|" + std::string(u->email), f[0] + "|" + f[1]);
            EXPECT_EQ(display(u->at), cases[i].at);
        }
    }
}

// The zone in minutes, as git reads it: the last two digits minutes, the
// rest hours, whatever their values; a number past 32 bits is no zone.
TEST(Parsers, PersonZones) {
    // Seven hours west: -(7 * 60 + 0) = -420.
    EXPECT_EQ(readPerson("A <a> 86400 -0700").at->zone, -420);
    EXPECT_EQ(readPerson("A <a> 0 +0545").at->zone, 345);
    // 31 * 60 + 45 = 1905 minutes, more than a day. The hours are not capped at 23, nor at any
    // real zone.
    EXPECT_EQ(readPerson("A <a> 0 +3145").at->zone, 1905);
    EXPECT_EQ(readPerson("A <a> 0 -3145").at->zone, -1905);
    EXPECT_EQ(readPerson("A <a> 0 +0014").at->zone, 14);
    EXPECT_EQ(readPerson("A <a> 0 +0099").at->zone, 99);
    // The number of digits does not matter: "+5" is the number 5, so no hours and five minutes.
    EXPECT_EQ(readPerson("A <a> 0 +5").at->zone, 5);
    EXPECT_EQ(readPerson("A <a> 0 +9999").at->zone, 6039);
    EXPECT_EQ(readPerson("A <a> 0 +3200").at->zone, 1920);
    // The largest number here that still counts as a zone: 2147483646 / 100 = 21474836 hours and
    // 46 minutes, and the total in minutes still fits in 32 bits. The next line is one higher and
    // already reads as zone 0.
    EXPECT_EQ(readPerson("A <a> 0 +2147483646").at->zone, 21474836 * 60 + 46);
    EXPECT_EQ(readPerson("A <a> 0 +2147483647").at->zone, 0);
    EXPECT_EQ(readPerson("A <a> 0 -99999999999").at->zone, 0);
    // The epoch less 31:45: one day back is midnight on 31 December, and another 7:45 back is
    // 16:15 on 30 December.
    EXPECT_EQ(display(readPerson("N <x@y> 0 -3145").at), "1969-12-30T16:15:00-31:45");
    // The instant is 2023-11-14T22:13:20 in Greenwich. Adding 100:39, which is four days and 4:39,
    // gives 02:52:20 on the 19th; the hours in the zone take three digits.
    EXPECT_EQ(display(readPerson("N <x@y> 1700000000 +9999").at), "2023-11-19T02:52:20+100:39");
    // Seconds git cannot hold are the epoch, in Greenwich.
    EXPECT_EQ(display(readPerson("N <x@y> 18446744073709551615 +3145").at), "1970-01-01T00:00:00+00:00");
    // The largest signed 64-bit number is already too much and becomes the epoch, and its zone is
    // dropped with it. One less is still a time, as the next test shows with 9223372036854775806.
    EXPECT_EQ(display(readPerson("N <x@y> 9223372036854775807 +0100").at), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(display(readPerson("N <x@y> 18446744073709551616 +0000").at), "1970-01-01T00:00:00+00:00");
}

// A time past the last second the pages hold is that second, in any zone:
// the zone never moves the instant, so such commits order as their
// seconds do, one zone or another.
TEST(Parsers, ATimePastTheLastYearKeepsItsInstantInAnyZone) {
    // The factor is made 64-bit before the multiplication, since the product, 253402300799000,
    // does not fit in 32 bits.
    constexpr int64_t kLastMillis = int64_t(253402300799) * 1000;  // 9999-12-31T23:59:59Z
    // From one second past the last one shown up to the largest value that does not fall back to
    // the epoch.
    for (const char* seconds : {"253402300800", "99999999999999", "9223372036854775806"}) {
        // Includes the widest zone that is still read, +2147483646, so that a shift of thousands
        // of years would be noticed if it leaked into the instant.
        for (const char* zone : {"+0000", "+9999", "-9999", "+0100", "-0700", "+2147483646", "-0030"}) {
            const std::string line = std::string("N <x@y> ") + seconds + " " + zone;
            SCOPED_TRACE(line);
            const std::optional<DateTime> at = readPerson(line).at;
            ASSERT_TRUE(at.has_value());
            // Compares the instant and not the text. Had the zone been applied before the time was
            // capped, the values would differ from one zone to the next and commits would sort by
            // zone.
            EXPECT_EQ(toUnixMillisSigned(*at), kLastMillis);
        }
    }
    // Within the years, but past them in its zone: the instant stands, and
    // the time reads in Greenwich.
    const std::optional<DateTime> late = readPerson("N <x@y> 253402200000 +9999").at;
    ASSERT_TRUE(late.has_value());
    // This time is 100799 seconds, or 27:59:59, before the last second of 9999, so it needs no
    // capping and must come back unchanged.
    EXPECT_EQ(toUnixMillisSigned(*late), int64_t(253402200000) * 1000);
    // In Greenwich it is 20:00 on 30 December 9999. With +100:39 added it would fall on 4 January
    // 10000, which four year digits cannot show, so the zone is given up and the instant kept.
    EXPECT_EQ(display(late), "9999-12-30T20:00:00+00:00");
}

// The id of git's empty tree, which git knows without a stored object, so commits written by the
// tests need no tree of their own.
const std::string kTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// The two parent ids and the tree id begin with different digits, 1, 2 and 4. CommitLinksOnly
// relies on this when it names ids by their first digit. No such parents exist, since the parsers
// read the text and do not look objects up.
const std::string kP1 = "1111111111111111111111111111111111111111";
const std::string kP2 = "2222222222222222222222222222222222222222";
const std::string kUser = "A <a@b> 0 +0000";

TEST(Parsers, Commits) {
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    {
        // The parser takes the record's own raw bytes as input and fills the other fields, so raw
        // has to be set before parseCommit is called.
        Commit c(r);
        // Beyond the usual headers this has an encoding line and two headers with continuation
        // lines, gpgsig and mergetag. The parser must pass over those it does not keep and still
        // find the message.
        c.raw = "tree " + kTree + "\nparent " + kP1 + "\nparent " + kP2 + "\nauthor " + kUser +
                "\ncommitter B <c@d> 60 +0100\nencoding ISO-8859-1\n"
                "gpgsig -----BEGIN-----\n line two\n -----END-----\n"
                "mergetag object x\n type commit\n\nsubject\n\nbody\n";
        ASSERT_EQ(errorOf(parseCommit(c)), "ok");
        EXPECT_EQ(c.tree.text(), kTree);
        ASSERT_EQ(c.parents.size(), 2u);
        EXPECT_EQ(c.parents[0].text(), kP1);
        EXPECT_EQ(c.parents[1].text(), kP2);
        EXPECT_EQ(c.committer.name, "B");
        // Sixty seconds after the epoch is 00:01 in Greenwich and 01:01 one hour east.
        EXPECT_EQ(display(c.committer.at), "1970-01-01T01:01:00+01:00");
        // The signature keeps its inner line feeds and the space that begins each continuation
        // line, but not the line feed at its end. It stops before mergetag, whose own continuation
        // lines must not be added to it.
        EXPECT_EQ(c.gpgsig, "-----BEGIN-----\n line two\n -----END-----");
        // The first empty line ends the headers. The second one belongs to the message and is
        // kept.
        EXPECT_EQ(c.message, "subject\n\nbody\n");
    }
    {
        // A root commit with nothing after the empty line: no parents, no signature and an empty
        // message are all valid.
        Commit c(r);
        c.raw = "tree " + kTree + "\nauthor " + kUser + "\ncommitter " + kUser + "\n\n";
        ASSERT_EQ(errorOf(parseCommit(c)), "ok");
        EXPECT_TRUE(c.parents.empty());
        EXPECT_TRUE(c.gpgsig.empty());
        EXPECT_EQ(c.message, "");
    }
    const std::string people = "author " + kUser + "\ncommitter " + kUser + "\n";
    // Only what git cannot read either: no tree first, or a tree or a
    // parent of the run after it that names no object.
    struct {
        // The name identifies the row in a failure message; the raw bytes and the expected error
        // follow it.
        const char* name;
        std::string raw;
        const char* error;
    } bad[] = {
        {"short tree", "tree abc\nauthor " + kUser + "\ncommitter " + kUser + "\n\n", "InvalidGitObject"},
        {"tree not hexadecimal", "tree " + std::string(40, 'g') + "\n" + people + "\n", "InvalidGitObject"},
        {"path in parent", "tree " + kTree + "\nparent ../../../../../../../../../../../../../etc/passw\n" + people,
         "InvalidGitObject"},
        {"no tree", "author " + kUser + "\ncommitter " + kUser + "\n\n", "InvalidGitObject"},
        {"tree after another header", "author " + kUser + "\ntree " + kTree + "\n\n", "InvalidGitObject"},
        {"tree without a value", "tree\nauthor " + kUser + "\ncommitter " + kUser + "\n\n", "InvalidGitObject"},
        {"empty", "", "InvalidGitObject"},
    };
    // A new record for each row, so nothing parsed from an earlier one can affect the result.
    for (const auto& b : bad) {
        Commit c(r);
        c.raw = b.raw;
        EXPECT_EQ(errorOf(parseCommit(c)), b.error) << b.name;
    }
}

// Dates git takes in a push but cannot read itself (`git fsck` calls them
// badDateOverflow, badDate and badTimezone): the commit reads, its people
// keep their names and e-mails, and only the line whose time does not read
// is without one.
TEST(Parsers, CommitsWhoseDatesDoNotRead) {
    // A person line that does read, used for the committer in the rounds where the author alone is
    // bad.
    const std::string good = "C M <c@m> 1700000000 +0100";
    struct {
        const char* line;
        const char* name;
        const char* email;
    } cases[] = {
        {"A U <a@u> -5 +0000", "A U", "a@u"},
        {"A U <a@u> 1700000000", "A U", "a@u"},  // no zone
        {"A U <a@u>", "A U", "a@u"},
        {"A U <a@u> 1700000000 +ab:c", "A U", "a@u"},
        {"<a@u> soon", "", "a@u"},
    };
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // In the first round just the author's date is bad, which shows that the damage stays on
        // its own line; in the second both are, so the committer is tested as well.
        for (const bool authorOnly : {true, false}) {
            Commit commit(r);
            commit.raw = "tree " + kTree + "\nparent " + kP1 + "\nauthor " + c.line + "\ncommitter " +
                         (authorOnly ? good : std::string(c.line)) + "\n\nsubject\n";
            // An unreadable date is not an error of the commit. If it were, a commit that git
            // accepted could not be opened at all.
            ASSERT_EQ(errorOf(parseCommit(commit)), "ok");
            EXPECT_EQ(commit.tree.text(), kTree);
            ASSERT_EQ(commit.parents.size(), 1u);
            EXPECT_EQ(commit.message, "subject\n");
            EXPECT_EQ(commit.author.name, c.name);
            EXPECT_EQ(commit.author.email, c.email);
            EXPECT_EQ(display(commit.author.at), "none");
            if (authorOnly) {
                EXPECT_EQ(commit.committer.name, "C M");
                // 1700000000 is 22:13:20 in Greenwich, so 23:13:20 at +01:00: the good line keeps
                // both its time and its zone.
                EXPECT_EQ(display(commit.committer.at), "2023-11-14T23:13:20+01:00");
            } else {
                EXPECT_EQ(commit.committer.name, c.name);
                EXPECT_EQ(display(commit.committer.at), "none");
            }
        }
    }
}

// Commit headers git takes in a push (`git fsck` refuses the first five
// and passes the last two) and shows in its log: the commit reads, what
// parses is kept, and a person git leaves out is all empty and nobody.
TEST(Parsers, CommitHeadersGitTakes) {
    // The tree and one parent that begin each case below. They stay readable, so the variations
    // lie in the people, the headers after them and the message.
    const std::string head = "tree " + kTree + "\nparent " + kP1 + "\n";
    const std::string author = "author A U <a@u> 1700000000 +0100\n";
    const std::string committer = "committer C M <c@m> 1700000060 -0100\n";
    // An empty expected person stands for nobody. That differs from " <> none", which is a person
    // whose name and e-mail are empty and who has no date.
    struct {
        const char* name;
        std::string raw;
        const char* author;     // "name <email> at", or "" for nobody
        const char* committer;
        const char* message;
    } cases[] = {
        {"no author", head + committer + "\nsubject\n", "", "C M <c@m> 2023-11-14T21:14:20-01:00", "subject\n"},
        {"no committer", head + author + "\nsubject\n", "A U <a@u> 2023-11-14T23:13:20+01:00", "", "subject\n"},
        {"neither", head + "\nsubject\n", "", "", "subject\n"},
        {"no e-mail", head + "author nobody 1700000000 +0000\n" + committer + "\nm\n", "",
         "C M <c@m> 2023-11-14T21:14:20-01:00", "m\n"},
        {"a bare name", head + "author nobody\n" + committer + "\nm\n", "", "C M <c@m> 2023-11-14T21:14:20-01:00",
         "m\n"},
        {"unclosed e-mail", head + "author A <a@u 1700000000 +0000\n" + committer + "\nm\n", "",
         "C M <c@m> 2023-11-14T21:14:20-01:00", "m\n"},
        {"no e-mail in brackets", head + "author A U a@u 0 +0000\n" + committer + "\nm\n", "",
         "C M <c@m> 2023-11-14T21:14:20-01:00", "m\n"},
        {"an author without a value", head + "author\n" + committer + "\nm\n", "",
         "C M <c@m> 2023-11-14T21:14:20-01:00", "m\n"},
        // An empty name and address are someone, whom git shows as " <>".
        {"an empty person", head + "author <> 1700000000 +0000\ncommitter <>\n\nm\n", " <> 2023-11-14T22:13:20+00:00",
         " <> none", "m\n"},
        {"no empty line, last header cut", head + author + committer.substr(0, committer.size() - 1),
         "A U <a@u> 2023-11-14T23:13:20+01:00", "C M <c@m> 2023-11-14T21:14:20-01:00", ""},
        {"no empty line", head + author + committer, "A U <a@u> 2023-11-14T23:13:20+01:00",
         "C M <c@m> 2023-11-14T21:14:20-01:00", ""},
        {"a key without a value, continued", head + author + committer + "foo\n bar\n\nm\n",
         "A U <a@u> 2023-11-14T23:13:20+01:00", "C M <c@m> 2023-11-14T21:14:20-01:00", "m\n"},
    };
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    // Writes a person as one string for comparison. For nobody it also checks that the name, the
    // e-mail and the time are empty, so that flag and fields cannot disagree, and returns "", a
    // text no real person gives because the brackets are always added.
    auto person = [](const UserAndAt& u) {
        if (u.nobody) {
            EXPECT_TRUE(u.name.empty() && u.email.empty() && !u.at);
            return std::string();
        }
        return std::string(u.name) + " <" + std::string(u.email) + "> " + display(u.at);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Commit commit(r);
        commit.raw = c.raw;
        ASSERT_EQ(errorOf(parseCommit(commit)), "ok");
        EXPECT_EQ(commit.tree.text(), kTree);
        ASSERT_EQ(commit.parents.size(), 1u);
        EXPECT_EQ(person(commit.author), c.author);
        EXPECT_EQ(person(commit.committer), c.committer);
        EXPECT_EQ(commit.message, c.message);
    }
    // A signature that runs to the end of the bytes.
    Commit signedCut(r);
    // There is no line feed after the last continuation line and no empty line at all. The
    // signature must run to the last byte, and the message is empty rather than an error.
    signedCut.raw = head + author + committer + "gpgsig a\n b";
    ASSERT_EQ(errorOf(parseCommit(signedCut)), "ok");
    EXPECT_EQ(signedCut.gpgsig, "a\n b");
    EXPECT_EQ(signedCut.message, "");
}

TEST(Parsers, CommitLinksOnly) {
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    // What a history walk reads: the tree and the parents, past headers the
    // full parser refuses.
    struct {
        // The expected text packs the links into a few characters: "4:12" is kTree with the
        // parents kP1 and kP2 in that order, and "4:" has no parents. The row with upper-case ids
        // expects "a:b", since ids come back in lower case.
        const char* name;
        std::string raw;
        const char* want;  // tree's first digit and parents' first digits, or an error
    } cases[] = {
        {"root commit", "tree " + kTree + "\nauthor " + kUser + "\ncommitter " + kUser + "\n\nmsg\n", "4:"},
        {"two parents", "tree " + kTree + "\nparent " + kP1 + "\nparent " + kP2 + "\n\n", "4:12"},
        {"odd author, no committer", "tree " + kTree + "\nparent " + kP1 + "\nauthor nobody\n\n", "4:1"},
        // Only the run of "parent" lines right after the tree names parents.
        {"header without space", "tree " + kTree + "\njunk\nparent " + kP2 + "\n\n", "4:"},
        {"signature lines", "tree " + kTree + "\ngpgsig a\n parent " + kP1 + "\nparent " + kP2 + "\n\n", "4:"},
        {"parent after the people", "tree " + kTree + "\nparent " + kP1 + "\nauthor " + kUser + "\nparent " + kP2 + "\n\n",
         "4:1"},
        {"bad parent after the people", "tree " + kTree + "\nauthor " + kUser + "\nparent not-a-commit-id\n\n", "4:"},
        {"the same parent twice", "tree " + kTree + "\nparent " + kP1 + "\nparent " + kP1 + "\n\n", "4:11"},
        {"first tree counts", "tree " + kP1 + "\ntree " + kTree + "\n\n", "1:"},
        {"bad later tree", "tree " + kTree + "\nauthor " + kUser + "\ntree not-a-tree-id\n\n", "4:"},
        {"no tree", "parent " + kP1 + "\n\n", "InvalidGitObject"},
        {"tree second", "parent " + kP1 + "\ntree " + kTree + "\n\n", "InvalidGitObject"},
        {"short parent", "tree " + kTree + "\nparent 1111\n\n", "InvalidGitObject"},
        {"upper-case ids", "tree " + std::string(40, 'A') + "\nparent " + std::string(40, 'B') + "\n\n", "a:b"},
        {"no empty line", "tree " + kTree + "\nparent " + kP1 + "\n", "4:1"},
        {"last line cut", "tree " + kTree + "\nparent " + kP2, "4:2"},
    };
    for (const auto& c : cases) {
        ObjId tree;
        std::pmr::vector<ObjId> parents(r);
        // Filled with a parent beforehand, so a read that merely appended would give an extra "2"
        // in every result.
        parents.push_back(*ObjId::fromHex(kP2));  // cleared by the read
        // Takes the raw bytes and two outputs and needs no Commit record, so a history walk can
        // follow links without parsing people or messages.
        Status st = parseCommitLinks(c.raw, tree, parents);
        std::string got = errorOf(st);
        // On success the links replace the "ok" in got; on failure it keeps the error name. Tree
        // and parents are not looked at after a failure.
        if (st) {
            got = std::string(tree.text().substr(0, 1)) + ":";
            for (const ObjId& p : parents) got += p.text().substr(0, 1);
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Header shapes a push may carry, written by git: each commit's tree and
// parents read as `git show` reads them, and a commit git cannot read is
// one this refuses too.
TEST(Parsers, CommitLinksReadAsGitReadsThem) {
    // Git is the reference here. The same objects are read by git and by the store, and the two
    // must agree on the links as well as on which commits cannot be read.
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("f.txt", "f\n");
    const std::string root = g.commit("root");
    // The id of a real tree that is not the empty one, so the shape with two tree lines shows
    // which of them was taken.
    const std::string files = test::trimmed(g.git({"rev-parse", root + "^{tree}"}));
    const std::string people = "author " + kUser + "\ncommitter " + kUser + "\n";
    const std::string lower = "tree " + kTree + "\n";
    std::string upper = root;
    // The cast to unsigned char is what toupper requires: passing it a negative char is undefined
    // behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first eight shapes test which lines count as links: parents after the people or after
    // another header do not, and the first tree wins. The last three have no tree on the first
    // line, or an id cut short.
    const std::string shapes[] = {
        lower + "parent " + root + "\n" + people + "\nplain\n",
        lower + people + "parent " + root + "\n\nparent after the people\n",
        lower + "tree " + files + "\n" + people + "\ntwo trees\n",
        lower + people + "parent not-a-commit-id\n\nbad late parent\n",
        lower + people + "tree not-a-tree-id\n\nbad late tree\n",
        lower + "parent " + root + "\nparent " + root + "\n" + people + "\nthe same parent twice\n",
        lower + "junk\nparent " + root + "\n" + people + "\nparent after another header\n",
        lower + "parent " + upper + "\n" + people + "\nupper-case parent\n",
        people + lower + "\ntree after the people\n",
        lower + "parent " + root.substr(0, 20) + "\n" + people + "\nshort parent\n",
        "tree " + files.substr(0, 39) + "\n" + people + "\nshort tree\n",
    };
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        const std::string id = g.writeObject("commit", shape);
        // The call that returns a status is used because git is expected to fail on some shapes,
        // and that failure is itself the expected answer.
        const test::CommandResult shown = g.gitResult({"show", "-s", "--format=%T %P", id});
        const Result<const Commit*> c = repo.getCommit(*ObjId::fromHex(id), false);
        // A commit git cannot show must fail here as well, with an error and not with a null
        // result.
        if (shown.status != 0) {
            ASSERT_FALSE(c.ok());
            EXPECT_EQ(errorName(c.error()), "InvalidGitObject");
            continue;
        }
        ASSERT_TRUE(c.ok() && *c != nullptr) << errorName(c.error());
        std::string read = std::string((*c)->tree.text()) + " ";
        // Joins the parents with single spaces as %P does. Without parents the text ends in the
        // space after the tree, exactly as "%T %P" leaves it.
        for (size_t i = 0; i < (*c)->parents.size(); ++i) read += (i ? " " : "") + std::string((*c)->parents[i].text());
        EXPECT_EQ(read + "\n", shown.out);
        // The walks read the same links.
        ObjId tree;
        std::pmr::vector<ObjId> parents(&pool);
        ASSERT_EQ(errorOf(parseCommitLinks((*c)->raw, tree, parents)), "ok");
        EXPECT_TRUE(tree == (*c)->tree);
        // The form with four iterators also compares the lengths, so a missing or an extra parent
        // fails the check instead of reading past the end.
        EXPECT_TRUE(std::equal(parents.begin(), parents.end(), (*c)->parents.begin(), (*c)->parents.end()));
    }
}

// A walk along first parents keeps the first alone, checks the others,
// and a later whole read of the same commit gets every one, in place.
TEST(Parsers, AWalkReadsTheFirstParentAlone) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("f.txt", "f\n");
    const std::string root = g.commit("root");
    const std::string people = "author " + kUser + "\ncommitter " + kUser + "\n";
    // The same parent is named three times. That is enough here, because the test counts parents
    // and does not tell them apart.
    std::string raw = "tree " + kTree + "\n";
    for (int i = 0; i < 3; ++i) raw += "parent " + root + "\n";
    const std::string three = g.writeObject("commit", raw + people + "\nthree\n");
    // The third parent is far too short to be an id. A walk keeps the first parent alone, so this
    // row shows whether the ones it drops are still checked.
    const std::string badThird =
        g.writeObject("commit", "tree " + kTree + "\nparent " + root + "\nparent " + root + "\nparent 12\n" + people);
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    // The first read of this commit, so the record is made with the shortened list; parentsCut
    // records that more parents exist than the list holds.
    const Commit* walked = *repo.getCommitFirstParent(*ObjId::fromHex(three));
    ASSERT_NE(walked, nullptr);
    EXPECT_EQ(walked->parents.size(), 1u);
    EXPECT_TRUE(walked->parentsCut);
    EXPECT_EQ(walked->message, "three\n");
    // The same pointer comes back, so a second walk uses the kept record instead of parsing the
    // commit again.
    EXPECT_EQ(*repo.getCommitFirstParent(*ObjId::fromHex(three)), walked);
    // The full read finds the shortened record, adds the missing parents to it and clears
    // parentsCut. The pointer stays the same, so whoever still holds walked now sees three parents
    // as well. Returning the record unchanged would lose two parents of a merge.
    const Commit* whole = *repo.getCommit(*ObjId::fromHex(three), true);
    EXPECT_EQ(whole, walked);
    EXPECT_EQ(whole->parents.size(), 3u);
    EXPECT_FALSE(whole->parentsCut);
    // A bad parent fails the commit even though the walk would not have followed it, so a walk and
    // a full read agree on what is readable.
    const Result<const Commit*> bad = repo.getCommitFirstParent(*ObjId::fromHex(badThird));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(errorName(bad.error()), "InvalidGitObject");
}

TEST(Parsers, CommitHeaderLines) {
    // Mixes the shapes a header line can have: key and value, a key without a space, and a key
    // with three continuation lines.
    const std::string raw = "tree " + kTree + "\nnospace\ngpgsig a\n b\n c\n d e\nkey\n\nmessage";
    CommitHeaderReader headers(raw);
    std::string seen;
    while (true) {
        // The result has three states: an error, a header, or no value once the headers have
        // ended. The error has to be ruled out before the inner value is looked at.
        auto h = headers.next();
        ASSERT_TRUE(h.ok());
        if (!*h) break;
        // Records the key and, where a space followed it, "=" and up to four characters of the
        // value. The spaced flag is what tells "key" from a key with an empty value.
        seen += std::string((*h)->key) + (((*h)->spaced) ? "=" + std::string((*h)->value).substr(0, 4) : "") + ";";
        if ((*h)->key == "gpgsig") {
            // To be called right after the header it belongs to. It returns the first value
            // together with its continuation lines and moves the reader past them, so the
            // following next() gives "key" and not " b".
            auto whole = headers.continued();
            ASSERT_TRUE(whole.ok());
            EXPECT_EQ(*whole, "a\n b\n c\n d e");
        }
    }
    EXPECT_EQ(seen, "tree=4b82;nospace;gpgsig=a;key;");
    // The message is read once next() has reported the end of the headers.
    EXPECT_EQ(headers.message(), "message");
    // Without the gpgsig taken whole, its continuation lines come one by
    // one with an empty key.
    CommitHeaderReader plain("a b\n c\n\n");
    // Here continued() is left out on purpose. The line " c" is then read like any other: its key
    // runs up to the first space, so it is empty, and the value is "c".
    auto first = plain.next();
    auto second = plain.next();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->key, "");
    EXPECT_EQ((*second)->value, "c");
    auto end = plain.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    // Headers that run to the end of the bytes, the last line without its
    // line feed: they end there, with no message.
    CommitHeaderReader cut("a b\n c");
    // Reads the header "a b", so that continued() has a header to extend. The continuation then
    // ends at the last byte without a line feed.
    ASSERT_TRUE(cut.next().ok());
    auto rest = cut.continued();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "b\n c");
    auto after = cut.next();
    // Running out of bytes counts as the normal end of the headers and not as an error.
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(cut.message(), "");
    // The last header has neither a line feed nor an empty line after it, and it must still be
    // delivered before the end is reported.
    CommitHeaderReader lastCut("a b\nkey value");
    std::string keys;
    while (true) {
        auto h = lastCut.next();
        ASSERT_TRUE(h.ok());
        if (!*h) break;
        keys += std::string((*h)->key) + "=" + std::string((*h)->value) + ";";
    }
    EXPECT_EQ(keys, "a=b;key=value;");
}

TEST(Parsers, Tags) {
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    {
        Tag t(r);
        // The object, type and tag lines are required in this order, as the rows below show by
        // failing; the tagger and the message may be missing.
        t.raw = "object " + kP1 + "\ntype commit\ntag v1\ntagger " + kUser + "\n\nmessage\n";
        ASSERT_EQ(errorOf(parseTag(t)), "ok");
        EXPECT_EQ(t.object.text(), kP1);
        EXPECT_EQ(t.type, ObjectType::commit);
        ASSERT_TRUE(t.tagger.has_value());
        EXPECT_EQ(t.tagger->email, "a@b");
        EXPECT_EQ(t.message, "message\n");
    }
    {
        Tag t(r);
        // Without a tagger line the optional stays empty, and headers that run to the end of the
        // bytes give an empty message.
        t.raw = "object " + kP1 + "\ntype tree\ntag v1\n";
        ASSERT_EQ(errorOf(parseTag(t)), "ok");
        EXPECT_FALSE(t.tagger.has_value());
        EXPECT_EQ(t.message, "");
    }
    // The first two rows break the id, one with 41 digits and one with letters that are not
    // hexadecimal. The others break the type or the order and form of the header lines.
    struct {
        const char* name;
        std::string raw;
        const char* error;
    } bad[] = {
        {"object too long", "object " + kP1 + "1\ntype commit\ntag v\n\n", "InvalidGitObject"},
        {"object not hex", "object " + std::string(40, 'g') + "\ntype commit\ntag v\n\n", "InvalidGitObject"},
        {"bad type", "object " + kP1 + "\ntype thing\ntag v\n\n", "InvalidGitObject"},
        {"no tag line", "object " + kP1 + "\ntype commit\n", "InvalidGitObject"},
        {"lines out of order", "type commit\nobject " + kP1 + "\ntag v\n\n", "InvalidGitObject"},
        {"header without space", "object " + kP1 + "\ntype commit\ntag v\njunk\n\n", "InvalidGitObject"},
    };
    for (const auto& b : bad) {
        Tag t(r);
        t.raw = b.raw;
        EXPECT_EQ(errorOf(parseTag(t)), b.error) << b.name;
    }
}

// git takes pushes of tags whose tagger line it cannot date: the tag still
// reads, with the tagger's name and e-mail where they stand.
TEST(Parsers, TagsWithTaggerLinesThatDoNotRead) {
    // Two separate things are expected: whether there is a tagger at all, which needs both angle
    // brackets, and whether that tagger lacks a date. In the last two rows a bracket is missing,
    // so there is no tagger and undated is false.
    struct {
        const char* line;
        bool tagger;
        const char* name;
        const char* email;
        bool undated;
    } cases[] = {
        {"T Q <t@x> 1700000000 +0100", true, "T Q", "t@x", false},
        {"T Q <t@x> -100 +0000", true, "T Q", "t@x", true},
        {"T Q <t@x>", true, "T Q", "t@x", true},
        {"T Q <t@x> soon +0000", true, "T Q", "t@x", true},
        {"T Q <t@x> 1700000000 +99", true, "T Q", "t@x", false},  // 99 minutes east, as git reads it
        {"T Q <t@x> 1700000000 0100", true, "T Q", "t@x", true},
        {"T Q <t@x> 1700000000 +3200", true, "T Q", "t@x", false},  // 32 hours: git shows it
        {"<t@x> x", true, "", "t@x", true},
        {"nobody", false, "", "", false},
        {"T <t@x", false, "", "", false},
    };
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Tag t(r);
        t.raw = "object " + kP1 + "\ntype commit\ntag v\ntagger " + c.line + "\n\nmessage\n";
        ASSERT_EQ(errorOf(parseTag(t)), "ok");
        EXPECT_EQ(t.object.text(), kP1);
        EXPECT_EQ(t.message, "message\n");
        ASSERT_EQ(t.tagger.has_value(), c.tagger);
        // False both for a dated tagger and for no tagger. That is why the presence of the tagger
        // is asserted on its own first.
        EXPECT_EQ(t.tagger && !t.tagger->at, c.undated);
        // Without a tagger there is no name or e-mail to read.
        if (!c.tagger) continue;
        EXPECT_EQ(t.tagger->name, c.name);
        EXPECT_EQ(t.tagger->email, c.email);
    }
    // A later good line leaves no mark of an earlier bad one.
    Tag t(r);
    // Two tagger lines: "x" is not a date, the one after it is. The time that is present at the
    // end comes from the second.
    t.raw = "object " + kP1 + "\ntype commit\ntag v\ntagger A <a@b> x\ntagger " + kUser + "\n\n";
    ASSERT_EQ(errorOf(parseTag(t)), "ok");
    ASSERT_TRUE(t.tagger.has_value());
    EXPECT_TRUE(t.tagger->at.has_value());
}

// Makes one stored tree entry: the mode in digits, a space, the name, a NUL and the 20 raw bytes
// of an id. Nothing is checked, so tests can also build entries with a bad mode. The id is one
// byte repeated, so idByte 2 reads as "0202..." in hexadecimal.
std::string entry(std::string_view mode, std::string_view name, uint8_t idByte) {
    std::string e(mode);
    e += ' ';
    e += name;
    // Appended as a single character; as a string literal the NUL would end the text and add
    // nothing.
    e += '\0';
    e += std::string(20, static_cast<char>(idByte));
    return e;
}

TEST(Parsers, TreesAndModes) {
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    Tree t(r);
    // One entry of each kind: file, folder, symbolic link, submodule and executable file. The id
    // bytes 1 to 5 show that each id stays with its entry.
    t.raw = entry("100644", "a", 1) + entry("40000", "d", 2) + entry("120000", "l", 3) + entry("160000", "s", 4) +
            entry("100755", "x", 5);
    ASSERT_EQ(errorOf(parseTree(t)), "ok");
    ASSERT_EQ(t.entries.size(), 5u);
    EXPECT_EQ(t.entries[1].type, ObjectType::tree);
    // The type part is the leading digits of the octal mode kept as a decimal number, so 040000 is
    // 40 and 120000 is 120. The permission digits are zero for everything but files.
    EXPECT_EQ(t.entries[1].mode, (TreeMode{40, {0, 0, 0}}));
    EXPECT_EQ(t.entries[1].id.text(), "0202020202020202020202020202020202020202");
    EXPECT_EQ(t.entries[2].type, ObjectType::blob);
    EXPECT_EQ(t.entries[2].mode.type, 120);
    EXPECT_EQ(t.entries[3].type, ObjectType::commit);
    EXPECT_EQ(t.entries[4].mode, (TreeMode{100, {7, 5, 5}}));

    // In "id cut short" the mode, space, name and NUL take 9 bytes, so 20 bytes leave 11 of the 20
    // id bytes. The last three rows have a mode that is not a row of octal digits.
    struct {
        const char* name;
        std::string raw;
        const char* error;
    } bad[] = {
        {"no space", "100644a", "InvalidGitObject"},
        {"no NUL", "100644 a", "InvalidGitObject"},
        {"id cut short", entry("100644", "a", 1).substr(0, 20), "InvalidGitObject"},
        {"octal 8", entry("100648", "a", 1), "InvalidGitObject"},
        {"mode sign", entry("+00644", "a", 1), "InvalidGitObject"},
        {"empty mode", entry("", "a", 1), "InvalidGitObject"},
    };
    for (const auto& b : bad) {
        Tree bt(r);
        bt.raw = b.raw;
        EXPECT_EQ(errorOf(parseTree(bt)), b.error) << b.name;
    }
    // Every other mode as git reads it (it warns, and takes them): padded
    // with zeros, odd permissions, no kind git knows. `git ls-tree` shows
    // these.
    struct {
        const char* stored;
        TreeMode mode;
        ObjectType type;
    } modes[] = {
        {"0100644", {100, {6, 4, 4}}, ObjectType::blob},
        {"00000000100755", {100, {7, 5, 5}}, ObjectType::blob},
        {"100664", {100, {6, 4, 4}}, ObjectType::blob},
        {"100700", {100, {7, 5, 5}}, ObjectType::blob},
        {"100600", {100, {6, 4, 4}}, ObjectType::blob},
        {"0120000", {120, {0, 0, 0}}, ObjectType::blob},
        {"120777", {120, {0, 0, 0}}, ObjectType::blob},
        {"040000", {40, {0, 0, 0}}, ObjectType::tree},
        {"40755", {40, {0, 0, 0}}, ObjectType::tree},
        {"100644000", {40, {0, 0, 0}}, ObjectType::tree},  // the kind is in its bits, wherever the digits put them
        {"777", {160, {0, 0, 0}}, ObjectType::commit},
        {"644", {160, {0, 0, 0}}, ObjectType::commit},
        {"0", {160, {0, 0, 0}}, ObjectType::commit},
        {"000644", {160, {0, 0, 0}}, ObjectType::commit},
        {"050000", {160, {0, 0, 0}}, ObjectType::commit},
        {"160644", {160, {0, 0, 0}}, ObjectType::commit},
        {"1777777", {160, {0, 0, 0}}, ObjectType::commit},
    };
    // Files come out as 644 or 755 depending on the owner's execute bit, so 100700 is 755 and
    // 100600 is 644. In 100644000 the bits that hold the kind are 040000, so it is a folder. A
    // kind that is not a file, link or folder reads as a submodule, as with 777 and 050000.
    for (const auto& m : modes) {
        SCOPED_TRACE(m.stored);
        Tree mt(r);
        mt.raw = entry(m.stored, "a", 1);
        ASSERT_EQ(errorOf(parseTree(mt)), "ok");
        ASSERT_EQ(mt.entries.size(), 1u);
        EXPECT_EQ(mt.entries[0].mode, m.mode);
        EXPECT_EQ(mt.entries[0].type, m.type);
        // The raw entry decides from the stored digits alone whether it is a folder. It must agree
        // with the full parser, or a walk over raw entries would treat a folder differently from
        // one over parsed trees.
        const RawTreeEntry raw{m.stored, "a", std::string_view()};
        EXPECT_EQ(raw.isTree(), m.type == ObjectType::tree);
    }
    // parseTreeMode refuses a digit that is not octal. A character above '7' gives Overflow, as
    // '9' and 'z' show below, while '-', which comes before '0', gives InvalidCharacter.
    EXPECT_EQ(errorName(parseTreeMode("12a000").error()), "Overflow");
    EXPECT_EQ(parseTreeMode("000000")->type, 0);  // raw diffs use it
    EXPECT_EQ(errorName(parseDigitsOctal('9').error()), "Overflow");
    EXPECT_EQ(errorName(parseDigitsOctal('z').error()), "Overflow");
    EXPECT_EQ(errorName(parseDigitsOctal('-').error()), "InvalidCharacter");
}

TEST(TreeLookup, RawEntriesAndGitOrder) {
    // Stored in git's order: the folder "a" counts as "a/", and '.' comes before '/', so "a.c"
    // stands first.
    const std::string raw = entry("100644", "a.c", 1) + entry("40000", "a", 2) + entry("160000", "m", 3);
    TreeEntryReader reader(raw);
    std::vector<RawTreeEntry> got;
    // The reader fills the same entry on every call and returns false at the end, so a copy is
    // pushed for each.
    for (RawTreeEntry e; reader.next(e);) got.push_back(e);
    // next() returns false both at a regular end and at damage, so a caller must ask damaged()
    // afterwards to know whether the listing is whole.
    EXPECT_FALSE(reader.damaged());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].mode, "100644");
    EXPECT_EQ(got[1].name, "a");
    EXPECT_TRUE(got[1].isTree());
    EXPECT_FALSE(got[2].isTree());
    // The raw id is the 20 stored bytes and not hexadecimal text.
    EXPECT_EQ(got[2].id, std::string(20, '\x03'));

    // A damaged entry ends the walk and says so; the entries before it stay.
    for (const std::string& tail : {std::string("100644a"), std::string("100644 a"), entry("100644", "b", 4).substr(0, 20)}) {
        // One good entry stands before the damaged one, so the test can see that the first is
        // delivered and that the damage shows at the second.
        const std::string damaged = entry("100644", "a", 1) + tail;
        TreeEntryReader cut(damaged);
        RawTreeEntry e;
        EXPECT_TRUE(cut.next(e));
        EXPECT_FALSE(cut.next(e));
        EXPECT_TRUE(cut.damaged()) << tail;
    }

    // Git's order: a subtree sorts as its name followed by "/".
    auto raw1 = [](std::string_view mode, std::string_view name) { return RawTreeEntry{mode, name, {}}; };
    // The sign expected for comparing a with b. The pair "040000" and "40000" must be equal,
    // because the order depends on the kind and the name and not on how the mode was written.
    struct {
        RawTreeEntry a, b;
        int sign;
    } order[] = {
        {raw1("100644", "a.c"), raw1("40000", "a"), -1},   // "." before "/"
        {raw1("40000", "a"), raw1("100644", "a0"), -1},    // "/" before "0"
        {raw1("100644", "a"), raw1("100644", "a.c"), -1},  // a prefix first
        {raw1("100644", "a"), raw1("40000", "a"), -1},     // the file before the folder
        {raw1("040000", "d"), raw1("40000", "d"), 0},
        {raw1("100644", "b"), raw1("100644", "a"), 1},
        {raw1("100644", "\xc3\xa9"), raw1("100644", "z"), 1},  // bytes unsigned
    };
    for (const auto& o : order) {
        const int c = compareTreeOrder(o.a, o.b);
        // Reduces the result to -1, 0 or 1, since a comparison may return any negative or positive
        // number.
        EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a.name << " " << o.b.name;
        // Swapping the arguments must turn the sign round. Without that property neither a sort
        // nor a merge of two trees by this order would work.
        const int back = compareTreeOrder(o.b, o.a);
        EXPECT_EQ((back > 0) - (back < 0), -o.sign) << o.a.name << " " << o.b.name;
    }
}

TEST(TreeLookup, FindsNamesInGitOrder) {
    std::pmr::memory_resource* r = std::pmr::get_default_resource();
    // Git's order: a subtree sorts as its name followed by "/".
    Tree t(r);
    // The byte after "foo" decides: '-' is 0x2d, '.' is 0x2e, the implied '/' is 0x2f and '0' is
    // 0x30. So the folder "foo" stands third, after "foo.c". For the same reason "zed.txt" stands
    // before the folder "zed".
    t.raw = entry("100644", "foo-bar", 1) + entry("100644", "foo.c", 2) + entry("40000", "foo", 3) +
            entry("100644", "foo0", 4) + entry("100644", "zed.txt", 6) + entry("40000", "zed", 5);
    ASSERT_EQ(errorOf(parseTree(t)), "ok");
    // A lookup gets a name and no kind. As a file "foo" would stand before "foo-bar", as a folder
    // it stands after "foo.c", so a search that tried one position would miss the other.
    for (const char* name : {"foo-bar", "foo.c", "foo", "foo0", "zed", "zed.txt"}) {
        const TreeEntry* e = findTreeEntry(t, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->name, name);
    }
    // Names that are a prefix of an entry, lie between two entries, come before the first or after
    // the last, and the empty name. None may match a neighbour.
    for (const char* name : {"fo", "foo.", "foo1", "", "zz", "a", "foo-"})
        EXPECT_EQ(findTreeEntry(t, name), nullptr) << name;
    Tree empty(r);
    EXPECT_EQ(findTreeEntry(empty, "x"), nullptr);
    // Set by parseTree when the entries are in git's order; the next tree shows the other value.
    EXPECT_TRUE(t.sorted);

    // A tree stored out of order (or with a name twice), which git takes in
    // a push and lists as stored: every name it lists is found, the first
    // of two alike.
    Tree unsorted(r);
    // "b" stands before "a", so a binary search could miss names that are present. "c" is stored
    // twice, with the id bytes 4 and 5.
    unsorted.raw = entry("100644", "b", 1) + entry("100644", "a", 2) + entry("40000", "d", 3) + entry("100644", "c", 4) +
                   entry("100644", "c", 5);
    ASSERT_EQ(errorOf(parseTree(unsorted)), "ok");
    EXPECT_FALSE(unsorted.sorted);
    for (const char* name : {"a", "b", "c", "d"}) {
        const TreeEntry* e = findTreeEntry(unsorted, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->name, name);
    }
    // The id begins with "04", so the earlier of the two entries named "c" was found.
    EXPECT_EQ(findTreeEntry(unsorted, "c")->id.text().substr(0, 2), "04");
    EXPECT_EQ(findTreeEntry(unsorted, "e"), nullptr);
    Tree twice(r);
    // In order but for the repeated name. Two alike count as unsorted too, since a binary search
    // could land on either and the first must win.
    twice.raw = entry("100644", "a", 1) + entry("100644", "a", 2);
    ASSERT_EQ(errorOf(parseTree(twice)), "ok");
    EXPECT_FALSE(twice.sorted);

    // The same names as git stores them.
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    // The content of each file is its own path. The names are chosen so that files and folders
    // share the prefixes "foo" and "a".
    for (const char* f : {"foo.c", "foo-bar", "foo/x", "foo0", "a/b/c.txt", "d.txt", "a b/é.txt"}) g.write(f, f);
    std::string head = g.commit("tree");
    FileDesc fd(::open((g.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    const Commit* c = *repo.getCommit(*ObjId::fromHex(head), true);
    const Tree* root = *repo.getTree(c->tree, true);
    ASSERT_NE(root, nullptr);
    for (const char* name : {"foo.c", "foo-bar", "foo", "foo0", "a", "d.txt", "a b"})
        EXPECT_NE(findTreeEntry(*root, name), nullptr) << name;

    // Walk order: pre-order, siblings in stored order.
    TreeWalker walker(repo, *root);
    // The paths in the order the walk gives them. The walker yields no value at the end and an
    // error for a subtree it cannot read, hence the two checks in the loop.
    std::string order;
    for (;;) {
        auto item = walker.next();
        ASSERT_TRUE(item.ok());
        if (!*item) break;
        order += std::string((*item)->path) + ",";
    }
    // "a b" stands before "a" because a space sorts before the '/' implied after the folder "a". A
    // folder is given before what it holds.
    EXPECT_EQ(order, "a b,a b/é.txt,a,a/b,a/b/c.txt,d.txt,foo-bar,foo.c,foo,foo/x,foo0,");

    // Paths: a trailing "/" ends the walk, below a file is nothing, "/" in a
    // decoded segment or an over-long segment is nothing.
    struct {
        // With no segments the answer is the root tree itself. An empty segment ends the walk
        // where it stands, so "a", "", "b" gives the folder "a" and "b" is not looked at. The name
        // with a NUL is built with its length, as the literal would otherwise end after "a".
        std::vector<std::string_view> segs;
        const char* want;  // kind name, or "none"
    } paths[] = {
        {{}, "tree"},
        {{"a", "b", "c.txt"}, "blob"},
        {{"a", "b", ""}, "tree"},
        {{"d.txt", ""}, "blob"},
        {{"a", "", "b"}, "tree"},
        {{"d.txt", "x"}, "none"},
        {{"a/b"}, "none"},
        {{"missing"}, "none"},
        {{"a b", "é.txt"}, "blob"},
        {{std::string_view("a\0b", 3)}, "none"},
    };
    // One byte longer than the 255 that common file systems allow in a name. The result is
    // "nothing there" rather than an error.
    std::string longName(256, 'x');
    for (const auto& p : paths) {
        // Nothing found is a result without a value, while an error is kept for a repository that
        // could not be read; so ok() must hold even for the rows that expect "none".
        auto got = walkTreePath(repo, c->tree, p.segs);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got ? std::string(objectTypeName((*got)->type)) : "none", p.want) << p.segs.size();
    }
    std::vector<std::string_view> tooLong = {longName};
    EXPECT_FALSE(walkTreePath(repo, c->tree, tooLong)->has_value());

    // A tree read with caching off is the caller's to release; a cached one
    // stays with the handle.
    const Tree* fresh = *repo.getTree(c->tree, false);
    ASSERT_NE(fresh, nullptr);
    // The uncached read gives a record of its own, although the same tree is already in the cache.
    EXPECT_NE(fresh, root);
    EXPECT_EQ(fresh->entries.size(), root->entries.size());
    repo.deinitTree(fresh);
    // Releasing a cached tree has no effect. The two checks that follow read root again, which
    // would be a use after free if the call had freed it. Callers can therefore release without
    // knowing where a tree came from.
    repo.deinitTree(root);
    EXPECT_EQ(*repo.getTree(c->tree, true), root);
    EXPECT_NE(findTreeEntry(*root, "foo"), nullptr);

    // Kinds do not cross: a tree is no commit, a commit no tree.
    EXPECT_EQ(*repo.getCommit(c->tree, true), nullptr);
    // These come back as null without an error, which callers have to tell apart from a failed
    // read.
    EXPECT_EQ(*repo.getTree(*ObjId::fromHex(head), true), nullptr);
    EXPECT_EQ(*repo.getTag(*ObjId::fromHex(head), false), nullptr);

    // A subtree missing from the repository ends the walk with an error,
    // and a path through it is an error too, not a missing page.
    std::string gone = "0123456789012345678901234567890123456789";
    std::string broken = test::runCommand({"sh", "-c", "printf '040000 tree " + gone + "\\tgone\\n' | git -C '" +
                                                             g.path() + "' mktree --missing"},
                                          "", test::FixtureRepo::gitEnv())
                             .out;
    // Drops the line feed that git prints after the id; fromHex is given the 40 digits alone.
    broken.pop_back();
    const Tree* brokenTree = *repo.getTree(*ObjId::fromHex(broken), true);
    ASSERT_NE(brokenTree, nullptr);
    TreeWalker brokenWalk(repo, *brokenTree);
    // The very first step fails, because the broken tree has a single entry and its subtree is not
    // stored.
    auto step = brokenWalk.next();
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(errorName(step.error()), "MissingGitObject");
    // The name "gone" is found in the tree, but "x" can be looked up just by reading the missing
    // subtree. That is damage, so the answer is an error and not an empty result.
    std::vector<std::string_view> through = {"gone", "x"};
    auto walked = walkTreePath(repo, *ObjId::fromHex(broken), through);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(errorName(walked.error()), "MissingGitObject");
}

// Walks are kept process-wide: a second handle answers the same, a walk
// from another root gives that root's answer, and another repository
// never gets an answer found in this one.
TEST(TreeLookup, KeptWalksAnswerAsTheTreesDo) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a/b/c.txt", "c\n");
    g.write("d.txt", "d\n");
    const std::string first = g.commit("first");
    // The folder a/b is removed and a file of the same name takes its place, so one path gives a
    // tree from the first commit and a blob from the second. An answer kept under the path alone,
    // without the root, would be wrong for one of them.
    g.git({"rm", "-q", "-r", "d.txt", "a/b"});
    g.write("a/b", "now a file\n");
    const std::string second = g.commit("second");
    // A bare repository without objects, used at the end to ask for a tree that exists just in the
    // other one.
    auto empty = test::FixtureRepo::init(dir.sub("empty"), true);

    struct Case {
        std::vector<std::string_view> segs;
        const char* atFirst;  // kind name, or "none"
        const char* atSecond;
    } cases[] = {
        {{"a", "b", "c.txt"}, "blob", "none"},
        {{"a", "b"}, "tree", "blob"},
        {{"d.txt"}, "blob", "none"},
        {{"a", "b", ""}, "tree", "blob"},
        {{"a/b"}, "none", "none"},
        {{"missing"}, "none", "none"},
    };
    // Opens a new descriptor, pool and store on every call, so whatever carries over from one call
    // to the next must be kept outside the handle. The result is a kind name, "none" or an error
    // name.
    auto walk = [](const std::string& gitDir, const std::string& commit, std::span<const std::string_view> segs) {
        FileDesc fd(::open(gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        const Commit* c = *repo.getCommit(*ObjId::fromHex(commit), true);
        if (c == nullptr) return std::string("no commit");
        auto got = walkTreePath(repo, c->tree, segs);
        return !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string(objectTypeName((*got)->type));
    };
    // The first round may have to read the trees; the second asks the same questions when earlier
    // walks may have been kept, and the answers must not change.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            // The two roots are asked in turn for the same path, so a mix-up between them would
            // show at once.
            EXPECT_EQ(walk(g.path() + "/.git", first, c.segs), c.atFirst) << round << " " << c.segs[0];
            EXPECT_EQ(walk(g.path() + "/.git", second, c.segs), c.atSecond) << round << " " << c.segs[0];
        }
    }

    // The first commit's root tree, read in a repository that lacks it.
    const std::string root = test::trimmed(g.git({"rev-parse", first + "^{tree}"}));
    FileDesc fd(::open(empty.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo other(&pool, fd.get());
    // This path was found from this very root in the loop above. A kept walk that ignored which
    // repository was asked would answer "tree" here.
    std::vector<std::string_view> segs = {"a", "b"};
    auto got = walkTreePath(other, *ObjId::fromHex(root), segs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorName(got.error()), "MissingGitObject");
}

// ---- the store over damaged repositories ----

std::string deflated(std::string_view raw) {
    // compressBound gives the largest size the output can take. compress then writes the real
    // length back into len, and the buffer is cut to that.
    uLongf len = compressBound(raw.size());
    std::string out(len, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(len);
    return out;
}

std::string be32(uint32_t v) {
    // Most significant byte first, as the index format stores its numbers: be32(2) is 00 00 00 02.
    // Each cast keeps the low eight bits of the shifted value.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A version-2 index over (raw id byte repeated, offset) pairs, ids ascending.
std::string makeIdx(const std::vector<std::pair<uint8_t, uint32_t>>& entries) {
    std::string idx = "\xff\x74\x4f\x63" + be32(2);
    // The fan-out table: slot i holds how many ids begin with a byte of at most i. For the single
    // id byte 0xaa, slots 0 to 169 hold 0 and slots 170 to 255 hold 1.
    for (int i = 0; i < 256; ++i) {
        uint32_t n = 0;
        for (auto& e : entries) n += e.first <= i;
        idx += be32(n);
    }
    // The ids follow at byte 1032, after 8 header bytes and 256 slots of 4. They are written as
    // given, so the caller must pass them in ascending order to match the fan-out and a binary
    // search.
    for (auto& e : entries) idx += std::string(20, static_cast<char>(e.first));
    // One checksum slot of 4 bytes for each entry, left at zero. The slots must be there because
    // the offsets are found by counting past them.
    for (size_t i = 0; i < entries.size(); ++i) idx += be32(0);
    // Offsets in the same order as the ids. A value with the top bit set would refer to the table
    // of 64-bit offsets, which this index does not have.
    for (auto& e : entries) idx += be32(e.second);
    idx += std::string(40, '\0');
    return idx;
}

// The length is given because the text contains NULs. The header takes 12 bytes, which is why the
// first entry in the packs below is at offset 12. The object count is fixed at 1, also for packs
// that hold more; the tests reach entries by the index's offsets.
std::string packHeader() { return std::string("PACK\0\0\0\x02\0\0\0\x01", 12); }

// A bare repository directory holding only what a test writes.
struct FakeRepo {
    test::TempDir dir;
    // "objects" is made before "objects/pack", since mkdir does not create missing parents.
    FakeRepo() {
        for (const char* d : {"objects", "objects/pack"}) ::mkdir(dir.sub(d).c_str(), 0755);
    }
    void write(const std::string& rel, std::string_view bytes) { test::writeFile(dir.sub(rel), bytes); }
    // Each call opens a descriptor of its own, which the caller owns. It has to stay open while a
    // store made from it is in use.
    FileDesc open() const { return FileDesc(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
};

// Gives the 40 digits of an id made of one repeated byte, 0xaa giving "aaaa...". It is the text
// form of the ids that makeIdx and entry write.
std::string hexOf(uint8_t b) {
    static const char* d = "0123456789abcdef";
    std::string two = {d[b >> 4], d[b & 15]};
    std::string out;
    for (int i = 0; i < 20; ++i) out += two;
    return out;
}

TEST(Store, DamagedPacksFailInOrder) {
    // Entry at offset 12: a blob "hi"; at a second offset, an ofs_delta
    // whose distance points at itself or beyond the start.
    std::string blob = std::string(1, static_cast<char>(0x32)) + deflated("hi");  // type 3, size 2
    // The expected text is either the content or an error name. The byte before the stream holds
    // the type above four bits of size: 0x52 is type 5, 0x62 an ofs_delta of size 2, 0x72 a
    // ref_delta. A distance of 0x7f is 127 and reaches back past offset 12 and the start. 0x35
    // promises five bytes and 0x31 one, while the stream holds two.
    struct {
        const char* name;
        std::string pack;
        uint32_t offset;
        const char* want;
    } cases[] = {
        {"plain blob", packHeader() + blob, 12, "hi"},
        {"version 3", std::string("PACK\0\0\0\x03\0\0\0\x01", 12) + blob, 12, "ReservedPackVersion"},
        {"wrong magic", std::string("KCAP\0\0\0\x02\0\0\0\x01", 12) + blob, 12, "InvalidGitPack"},
        {"offset past the end", packHeader() + blob, 4000, "InvalidGitPack"},
        {"type none", packHeader() + std::string(1, '\x02') + deflated("hi"), 12, "InvalidGitPack"},
        {"type reserved", packHeader() + std::string(1, '\x52') + deflated("hi"), 12, "InvalidGitPack"},
        {"distance 0: itself", packHeader() + std::string("\x62\x00", 2) + deflated("x"), 12, "InvalidGitPack"},
        {"distance past the start", packHeader() + std::string("\x62\x7f", 2) + deflated("x"), 12, "InvalidGitPack"},
        {"ref_delta cut short", packHeader() + std::string("\x72", 1) + "abc", 12, "InvalidGitPack"},
        {"size larger than content", packHeader() + std::string(1, '\x35') + deflated("hi"), 12, "InvalidGitPack"},
        {"stream cut short", packHeader() + std::string(1, '\x32') + deflated("hi").substr(0, 4), 12, "Z_BUF_ERROR"},
        {"content over its size", packHeader() + std::string(1, '\x31') + deflated("hi"), 12, "InvalidGitObject"},
        {"empty pack", "", 12, "InvalidGitPack"},
    };
    for (const auto& c : cases) {
        FakeRepo fake;
        // The index itself is sound and lists one id, so a failure comes from the pack or from the
        // offset the index gives.
        fake.write("objects/pack/p.idx", makeIdx({{0xaa, c.offset}}));
        fake.write("objects/pack/p.pack", c.pack);
        FileDesc fd = fake.open();
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        // The second round uses the same store, so it also shows that a failed read left nothing
        // behind that changes the next answer.
        for (bool cache : {true, false}) {
            auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), cache);
            std::string result = !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string((*got)->data);
            EXPECT_EQ(result, c.want) << c.name;
        }
    }
}

TEST(Store, DeltaChainsAreBounded) {
    // Two ref_deltas naming each other: the chain never reaches a base.
    std::string delta = deflated(std::string("\x01\x01\x01x", 4));
    // Both entries use the same four-byte delta: base size 1, result size 1, then an insert of one
    // byte, "x". It is well formed, so the failure can come just from following the bases.
    std::string pack = packHeader();
    uint32_t first = static_cast<uint32_t>(pack.size());
    // 0x74 is type 7 with size 4, followed by the 20 raw bytes of the base's id. This entry is aa
    // and names bb, the next is bb and names aa.
    pack += std::string(1, '\x74') + std::string(20, '\xbb') + delta;  // ref_delta, size 4, base bb..
    uint32_t second = static_cast<uint32_t>(pack.size());
    pack += std::string(1, '\x74') + std::string(20, '\xaa') + delta;  // base aa..
    FakeRepo fake;
    fake.write("objects/pack/p.idx", makeIdx({{0xaa, first}, {0xbb, second}}));
    fake.write("objects/pack/p.pack", pack);
    FileDesc fd = fake.open();
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    for (bool cache : {true, false}) {
        auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), cache);
        ASSERT_FALSE(got.ok());
        // The loop is caught by the limit on the length of the chain. Without a limit, this read
        // would not end.
        EXPECT_EQ(errorName(got.error()), "DeltaChainTooDeep");
    }
    // A ref_delta whose base is nowhere.
    FakeRepo lone;
    // No index lists the id cc, so the delta itself can be read but its base cannot be found. This
    // has its own error, apart from a missing object.
    std::string p2 = packHeader() + std::string(1, '\x74') + std::string(20, '\xcc') + delta;
    lone.write("objects/pack/p.idx", makeIdx({{0xaa, 12}}));
    lone.write("objects/pack/p.pack", p2);
    FileDesc fd2 = lone.open();
    GitRepo repo2(&pool, fd2.get());
    auto got = repo2.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorName(got.error()), "MissingDeltaBase");
}

// The offset encoding of an ofs_delta distance.
std::string ofsDistance(uint64_t d) {
    // The lowest seven bits come last, and each group before them has its top bit set and is
    // stored less one. For 300: 300 & 127 = 44 gives 2c, 300 >> 7 = 2 less one gives 81, so the
    // bytes are 81 2c. Read back, that is (1 + 1) * 128 + 44 = 300. Below 128 a single byte is
    // enough.
    std::string out(1, static_cast<char>(d & 0x7f));
    while (d >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (--d & 0x7f)));
    return out;
}

// A pack entry header for `type` and `size`.
std::string entryHeader(int type, size_t size) {
    // The first byte takes the type and the low four bits of the size, later bytes take seven bits
    // each. Type 6 with size 20 gives 64, then 20 >> 4 = 1 is left, so the bytes are e4 01.
    std::string out(1, static_cast<char>(type << 4 | (size & 15)));
    for (size >>= 4; size > 0; size >>= 7) {
        // The top bit is set on the byte already written once another has to follow, so the last
        // byte keeps it clear and ends the number.
        out.back() = static_cast<char>(out.back() | 0x80);
        out += static_cast<char>(size & 0x7f);
    }
    return out;
}

// Seven bits a byte, lowest first, with the top bit on all but the last: 300 gives ac 02. Unlike
// ofsDistance, nothing is subtracted and the order is the reverse.
std::string deltaSize(size_t n) {
    std::string out;
    for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7f));
    return out + static_cast<char>(n);
}

TEST(Store, LongDeltaChainsResolveUpToTheBound) {
    // A blob "x", then delta after delta, each copying its base whole and
    // adding one letter: the entry 1000 deltas above the blob resolves, the
    // one above that is a chain too deep, with caching on and off alike.
    std::string pack = packHeader();
    // offsets[n] is where the entry n deltas above the blob starts, with the blob itself at index
    // 0.
    std::vector<uint32_t> offsets = {static_cast<uint32_t>(pack.size())};
    pack += entryHeader(3, 1) + deflated("x");
    std::string want = "x";
    // One level more than the bound, so the same pack holds the last entry that resolves and the
    // first that does not.
    for (int level = 1; level <= 1001; ++level) {
        const char letter = static_cast<char>('a' + level % 26);
        // A delta begins with the size of its base and the size of its result; the result here is
        // one letter longer.
        std::string delta = deltaSize(want.size()) + deltaSize(want.size() + 1);
        delta += '\xb0';  // copy, two size bytes, offset 0
        // The size to copy in two bytes, low byte first: at level 256 the base has 256 letters,
        // written 00 01. Two bytes are enough for the largest base, 1001 letters.
        delta += static_cast<char>(want.size() & 0xff);
        delta += static_cast<char>(want.size() >> 8);
        // An instruction below 0x80 inserts that many bytes from the delta itself, here the one
        // letter that follows.
        delta += '\x01';
        delta += letter;
        // Stops growing at level 1000, so want ends as the 1001 letters of the deepest entry that
        // resolves. It is still the right base size for the delta of level 1001.
        if (level <= 1000) want += letter;
        const uint32_t at = static_cast<uint32_t>(pack.size());
        // The distance is counted back from the start of this entry to the start of the one before
        // it, which makes each delta rest on its predecessor.
        pack += entryHeader(6, delta.size()) + ofsDistance(at - offsets.back()) + deflated(delta);
        offsets.push_back(at);
    }
    FakeRepo fake;
    fake.write("objects/pack/p.idx", makeIdx({{0xaa, offsets[1000]}, {0xbb, offsets[1001]}}));
    fake.write("objects/pack/p.pack", pack);
    FileDesc fd = fake.open();
    for (bool cache : {true, false}) {
        // A new pool and store for each round, so the uncached round finds nothing left from the
        // cached one.
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        auto deepest = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), cache);
        ASSERT_TRUE(deepest.ok()) << errorName(deepest.error());
        ASSERT_TRUE(deepest->has_value());
        EXPECT_EQ((*deepest)->data, want);
        EXPECT_EQ((*deepest)->type, ObjectType::blob);
        // With caching on, the blob and the 1000 deltas above it are kept, 1001 entries in all;
        // with caching off, none.
        EXPECT_EQ(repo.packEntryCacheSize(), cache ? 1001u : 0u);
        // Another store is needed here. The first one has the base of this entry in its cache when
        // caching is on, and a chain that started from there would be short.
        GitRepo fresh(&pool, fd.get());
        auto tooDeep = fresh.getObject(*ObjId::fromHex(hexOf(0xbb)), cache);
        ASSERT_FALSE(tooDeep.ok());
        EXPECT_EQ(errorName(tooDeep.error()), "DeltaChainTooDeep");
        // The size of the good entry can be had from the same store after the failed read, so the
        // error did not spoil it.
        EXPECT_EQ(*fresh.getObjectSize(*ObjId::fromHex(hexOf(0xaa))), want.size());
    }
}

TEST(Store, IndexesAndPackFiles) {
    // A whole pack of one blob with the content "hi", its entry at offset 12. The cases below vary
    // the index and which files exist.
    std::string blob = packHeader() + std::string(1, static_cast<char>(0x32)) + deflated("hi");
    {
        // The id in the second index: the first index's pack is never
        // mapped (whichever order the listing gives, one pack is mapped).
        FakeRepo fake;
        fake.write("objects/pack/a.idx", makeIdx({{0x11, 12}}));
        fake.write("objects/pack/a.pack", blob);
        fake.write("objects/pack/b.idx", makeIdx({{0xaa, 12}}));
        fake.write("objects/pack/b.pack", blob);
        FileDesc fd = fake.open();
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        ASSERT_TRUE(got.ok() && got->has_value());
        // Both indexes are loaded for the search, but mapping a pack waits until one of its
        // entries is wanted.
        EXPECT_EQ(repo.packIndexCount(), 2u);
        EXPECT_EQ(repo.mappedPackCount(), 1u);
        // Cached in the pack-entry cache, not the loose-object cache.
        EXPECT_EQ(repo.objectCacheSize(), 0u);
        EXPECT_EQ(repo.packEntryCacheSize(), 1u);
        auto again = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        // The same address, not merely the same text: the second read hands out the cached bytes
        // instead of inflating them again.
        EXPECT_EQ((*again)->data.data(), (*got)->data.data());
    }
    // The version is the four bytes after the signature. The cut index ends 26 bytes into the
    // tables: 20 for the id, 4 for the checksum and 2 of the 4 offset bytes. The offset 0x80000009
    // asks for slot 9 of the 64-bit table, which has no slots.
    struct {
        const char* name;
        std::string idx;
        bool writePack;
        const char* want;
    } cases[] = {
        {"bad magic", "\xff\x74\x4f\x64" + makeIdx({{0xaa, 12}}).substr(4), true, "UnexpectedIdxVersion"},
        {"version 3", makeIdx({{0xaa, 12}}).replace(4, 4, be32(3)), true, "UnexpectedIdxVersion"},
        {"empty index", "", true, "UnexpectedIdxVersion"},
        {"cut in the offsets", makeIdx({{0xaa, 12}}).substr(0, 1032 + 26), true, "UnexpectedIdxVersion"},
        {"64-bit slot outside the table", makeIdx({{0xaa, 0x80000009}}), true, "UnexpectedIdxVersion"},
        {"pack file missing", makeIdx({{0xaa, 12}}), false, "none"},
        {"id not listed", makeIdx({{0x10, 12}}), true, "none"},
    };
    for (const auto& c : cases) {
        FakeRepo fake;
        fake.write("objects/pack/p.idx", c.idx);
        // In one row the index stands alone, which has to read as an absent object and not as an
        // error.
        if (c.writePack) fake.write("objects/pack/p.pack", blob);
        FileDesc fd = fake.open();
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        std::string result = !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string((*got)->data);
        EXPECT_EQ(result, c.want) << c.name;
        // The index was read and counted, while no pack could be mapped for it.
        if (std::string_view(c.name) == "pack file missing") {
            EXPECT_EQ(repo.packIndexCount(), 1u);
            EXPECT_EQ(repo.mappedPackCount(), 0u);
        }
    }
    {
        // An index left behind by its pack is passed over wherever the
        // object also is: loose, or in another pack listed before or after.
        for (const char* other : {"loose", "a.idx", "z.idx"}) {
            SCOPED_TRACE(other);
            FakeRepo fake;
            // This index lists aa and bb, but no p.pack is written beside it.
            fake.write("objects/pack/p.idx", makeIdx({{0xaa, 12}, {0xbb, 12}}));
            if (std::string_view(other) == "loose") {
                ::mkdir(fake.dir.sub("objects/aa").c_str(), 0755);
                // A loose object lies in a folder named by the first two digits of its id, under
                // the other 38. The length 9 keeps the NUL between the header "blob 2" and the
                // content.
                fake.write("objects/aa/" + hexOf(0xaa).substr(2), deflated(std::string("blob 2\0hi", 9)));
            } else {
                // "a" and "z" sort on either side of "p", so the good index comes once before and
                // once after the one without a pack.
                const std::string stem = std::string(other).substr(0, 1);
                fake.write("objects/pack/" + stem + ".idx", makeIdx({{0xaa, 12}}));
                fake.write("objects/pack/" + stem + ".pack", blob);
            }
            FileDesc fd = fake.open();
            std::pmr::unsynchronized_pool_resource pool;
            GitRepo repo(&pool, fd.get());
            // Repeated on the same store, so that what it learned about the missing pack in the
            // first round is in effect in the second.
            for (int twice = 0; twice < 2; ++twice) {
                for (bool cache : {false, true}) {
                    auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), cache);
                    ASSERT_TRUE(got.ok()) << errorName(got.error());
                    ASSERT_TRUE(got->has_value());
                    EXPECT_EQ((*got)->data, "hi");
                    // Asking for the size must get past the index without a pack as well, and not
                    // just a full read.
                    auto size = repo.getObjectSize(*ObjId::fromHex(hexOf(0xaa)));
                    ASSERT_TRUE(size.ok()) << errorName(size.error());
                    EXPECT_EQ(*size, 2u);
                }
            }
            // Named only by the index of the missing pack: nowhere.
            auto none = repo.getObject(*ObjId::fromHex(hexOf(0xbb)), true);
            // The object is absent rather than damaged: a result without an error and without a
            // value.
            ASSERT_TRUE(none.ok()) << errorName(none.error());
            EXPECT_FALSE(none->has_value());
        }
    }
    {
        // A miss is nothing, without objects/pack as with an empty one,
        // and the listing is tried again on the next miss.
        test::TempDir dir;
        ::mkdir(dir.sub("objects").c_str(), 0755);
        FileDesc fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        // There is no objects/pack folder yet, and that must not be an error.
        auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        ASSERT_TRUE(got.ok()) << errorName(got.error());
        EXPECT_FALSE(got->has_value());
        ::mkdir(dir.sub("objects/pack").c_str(), 0755);
        got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got->has_value());
        // The pack is added while the store is open, after two misses. Had the store kept the
        // empty listing for good, objects pushed later would stay invisible to this handle.
        test::writeFile(dir.sub("objects/pack/p.idx"), makeIdx({{0xaa, 12}}));
        test::writeFile(dir.sub("objects/pack/p.pack"), blob);
        ::mkdir(dir.sub("objects/pack/dir.idx").c_str(), 0755);  // not a file: ignored
        ::symlink("p.idx", dir.sub("objects/pack/link.idx").c_str());  // ignored
        // The same handle now finds the object, which takes a new listing made after the earlier
        // misses.
        got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->data, "hi");
        // Just p.idx counts. Had the link been followed, the same index would have been counted
        // twice.
        EXPECT_EQ(repo.packIndexCount(), 1u);
    }
}

TEST(Store, LooseObjects) {
    // A loose object is one zlib stream holding the type, a space, the size in decimal, a NUL and
    // the content. The lengths given to std::string keep the NULs. The rows break the header, the
    // stream or the match between the size and the content; zlib's own failures keep zlib's error
    // names.
    struct {
        const char* name;
        std::string file;
        const char* want;
    } cases[] = {
        {"empty blob", deflated(std::string("blob 0\0", 7)), ""},
        {"plain", deflated(std::string("blob 3\0abc", 10)), "abc"},
        {"plus sign in size", deflated(std::string("blob +3\0abc", 11)), "InvalidCharacter"},
        {"size too small", deflated(std::string("blob 2\0abc", 10)), "InvalidGitObject"},
        {"unknown type", deflated(std::string("blub 3\0abc", 10)), "InvalidGitObject"},
        {"no NUL", deflated("blob 3 abc"), "InvalidGitObject"},
        {"not zlib", "not zlib at all", "Z_DATA_ERROR"},
        {"cut short", deflated(std::string("blob 3\0abc", 10)).substr(0, 6), "Z_BUF_ERROR"},
        {"empty file", "", "Z_BUF_ERROR"},
        {"inflates past its size", deflated(std::string("blob 10\0", 8) + std::string(1 << 20, 'x')), "InvalidGitObject"},
        {"size over the cap", deflated(std::string("blob 99999999999\0", 17)), "InvalidGitObject"},
        {"no header within 64 bytes", deflated(std::string(100, 'b')), "InvalidGitObject"},
    };
    for (const auto& c : cases) {
        FakeRepo fake;
        ::mkdir(fake.dir.sub("objects/aa").c_str(), 0755);
        fake.write("objects/aa/" + hexOf(0xaa).substr(2), c.file);
        FileDesc fd = fake.open();
        std::pmr::unsynchronized_pool_resource pool;
        GitRepo repo(&pool, fd.get());
        // The first read of this id in a new store, with caching on, so the count of cached
        // objects below comes from this call.
        auto got = repo.getObject(*ObjId::fromHex(hexOf(0xaa)), true);
        std::string result = !got ? std::string(errorName(got.error())) : !*got ? "none" : std::string((*got)->data);
        EXPECT_EQ(result, c.want) << c.name;
        // Just the empty and the plain blob get here; for the other rows there is no object to ask
        // about.
        if (got.ok()) {
            // Loose objects go to the object cache, and an empty one is kept like any other.
            EXPECT_EQ(repo.objectCacheSize(), 1u);
            // A blob is not a commit, tree or tag: no record, no error.
            EXPECT_EQ(*repo.getCommit(*ObjId::fromHex(hexOf(0xaa)), true), nullptr);
            EXPECT_EQ(*repo.getTree(*ObjId::fromHex(hexOf(0xaa)), true), nullptr);
            // The Unwrap calls turn into errors what the plain ones answer with null: an object of
            // another kind gives WrongGitObjectType, and one that is not there, like bb, gives
            // MissingGitObject.
            EXPECT_EQ(errorName(repo.getTreeUnwrap(*ObjId::fromHex(hexOf(0xaa)), true).error()), "WrongGitObjectType");
            EXPECT_EQ(errorName(repo.getTagUnwrap(*ObjId::fromHex(hexOf(0xbb)), true).error()), "MissingGitObject");
            EXPECT_EQ(errorName(repo.getBlob(*ObjId::fromHex(hexOf(0xbb)), true).error()), "MissingGitObject");
            EXPECT_EQ(errorName(repo.getObjectSize(*ObjId::fromHex(hexOf(0xbb))).error()), "MissingGitObject");
        }
    }
}

TEST(Store, PackEntryCacheReusesSlotsOldestFirst) {
    // Five blobs in one pack; a ring of three.
    std::string pack = packHeader();
    // Pairs of id byte and offset, in the form makeIdx takes.
    std::vector<std::pair<uint8_t, uint32_t>> entries;
    for (int i = 0; i < 5; ++i) {
        // The id bytes are 0x10, 0x20 and so on up to 0x50, ascending as makeIdx needs them. The
        // offset is taken before the entry is appended, so it is the entry's start.
        entries.push_back({static_cast<uint8_t>(0x10 * (i + 1)), static_cast<uint32_t>(pack.size())});
        // 0x31 is type 3, a blob, with size 1; the contents are "a" to "e".
        pack += std::string(1, static_cast<char>(0x31)) + deflated(std::string(1, static_cast<char>('a' + i)));
    }
    FakeRepo fake;
    fake.write("objects/pack/p.idx", makeIdx(entries));
    fake.write("objects/pack/p.pack", pack);
    FileDesc fd = fake.open();
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    // Set before the first read, while the ring is still empty.
    repo.setPackEntryCacheCapacity(3);
    // Views and not copies: they refer to the bytes the store handed out, so the check at the end
    // really reads that memory after two slots have been reused.
    std::vector<std::string_view> held;
    for (int i = 0; i < 5; ++i) {
        auto got = repo.getObject(*ObjId::fromHex(hexOf(entries[i].first)), true);
        ASSERT_TRUE(got.ok() && got->has_value());
        held.push_back((*got)->data);
        // The cursor is the slot to be filled next. Over the five reads it goes 1, 2, 0, 1, 2, so
        // after the third it is back at the oldest entry.
        EXPECT_EQ(repo.packEntryCursor(), static_cast<size_t>((i + 1) % 3));
    }
    // Five entries were read but the ring stays at its capacity.
    EXPECT_EQ(repo.packEntryCacheSize(), 3u);
    // The fourth replaced the first, the fifth the second.
    EXPECT_FALSE(repo.packEntryCached(0, entries[0].second));
    EXPECT_FALSE(repo.packEntryCached(0, entries[1].second));
    // The last three reads are the ones kept, in slots 2, 0 and 1.
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(repo.packEntryCached(0, entries[i].second)) << i;
    // Bytes handed out before their slot was reused are still readable.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(held[i], std::string(1, static_cast<char>('a' + i)));
}

}  // namespace
}  // namespace mk::git
