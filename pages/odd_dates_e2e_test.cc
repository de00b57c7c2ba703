// Commits whose author or committer date git takes in a push but cannot read
// itself (`git fsck`: badDate, badTimezone), seen from outside. Mirrored
// histories carry them too. Each is shown without its date, and every page
// that lists or shows it answers as for any other. Dates git shows though
// fsck refuses them (seconds past what git holds, zones of any digits) are
// shown as git shows them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::trimmed;

constexpr const char* kGood = "Ada Lovelace <ada@example.org> 1704067200 +0000";

struct OddDate {
    const char* name;
    const char* author;
    const char* committer;
};
constexpr OddDate kOddDates[] = {
    {"negative", "A U <a@u.example> -5 +0000", "A U <a@u.example> -5 +0000"},
    {"no-zone", "A U <a@u.example> 1700000000", "A U <a@u.example> 1700000000"},
    {"zone-word", "A U <a@u.example> 1700000000 +ab:c", "A U <a@u.example> 1700000000 +ab:c"},
    {"author-only", "A U <a@u.example> 1700000000 +ab:c", kGood},
    {"committer-only", kGood, "A U <a@u.example> -5 +0000"},
};

class OddDatesE2E : public test::OwnedServerSuite<OddDatesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "root\n");
        root_ = w.commit("root");
        auto commitLiterally = [&](const std::string& tree, const std::string& parent, const std::string& author,
                                   const std::string& committer, const std::string& message) {
            return w.writeObject("commit", "tree " + tree + "\nparent " + parent + "\nauthor " + author +
                                               "\ncommitter " + committer + "\n\n" + message + "\n");
        };
        for (const OddDate& d : kOddDates) {
            w.write("f.txt", std::string("changed by ") + d.name + "\n");
            const std::string tree = trimmed(w.git({"write-tree"}));
            const std::string id = commitLiterally(tree, root_, d.author, d.committer, std::string("odd ") + d.name);
            w.git({"branch", d.name, id});
            odd_.push_back(id);
        }
        // main: root, the first odd commit, and a good child of it.
        w.write("f.txt", "after\n");
        child_ = commitLiterally(trimmed(w.git({"write-tree"})), odd_[0], kGood, kGood, "good child");
        w.git({"update-ref", "refs/heads/main", child_});
        // git itself refuses them, as it would in a push with fsck on.
        ASSERT_NE(w.gitResult({"fsck", "--no-dangling"}).status, 0);
        serve({{"dates", w.path() + "/.git"}, {"undated", w.path() + "/.git"}});
        // A repository whose HEAD is an odd commit, for its home page and
        // the lists of repositories.
        server_->git("undated", {"update-ref", "refs/heads/main", odd_[0]});
    }

    static std::string get200(const std::string& path) { return test::get200(port(), path); }

    static inline std::string root_, child_;
    static inline std::vector<std::string> odd_;  // in the order of kOddDates
};

TEST_F(OddDatesE2E, EveryPageOfAnOddCommitAnswers) {
    const std::string undatedPerson = test::escaped("A U <a@u.example>") + "</span>";
    for (size_t i = 0; i < std::size(kOddDates); ++i) {
        const OddDate& d = kOddDates[i];
        const std::string& id = odd_[i];
        SCOPED_TRACE(d.name);
        const bool authorOdd = std::string_view(d.author) != kGood, committerOdd = std::string_view(d.committer) != kGood;

        // The commit page shows each person, the odd one without a date.
        const std::string page = get200("/dates/commit/" + id);
        EXPECT_EQ(test::count(page, undatedPerson), size_t(authorOdd) + size_t(committerOdd));
        EXPECT_EQ(test::count(page, test::escaped("Ada Lovelace <ada@example.org>") + " 2024-01-01 00:00:00+00:00"),
                  size_t(!authorOdd) + size_t(!committerOdd));
        EXPECT_NE(page.find(std::string("odd ") + d.name), std::string::npos);

        const std::string json = get200("/dates/commit/" + id + ".json");
        EXPECT_EQ(test::count(json, "\"email\":\"a@u.example\",\"at\":null"), size_t(authorOdd) + size_t(committerOdd));
        EXPECT_EQ(test::count(json, "\"at\":\"2024-01-01 00:00:00+00:00\""), size_t(!authorOdd) + size_t(!committerOdd));

        // Every page that lists or shows it.
        const std::string branch = d.name;
        for (const std::string& path : {"/tree/" + branch + "/", "/log/?from=" + id, "/history/" + branch + "/f.txt",
                                       "/blame/" + branch + "/f.txt"})
            EXPECT_NE(get200("/dates" + path).find("/commit/" + id), std::string::npos) << path;
        for (const std::string& path : {"/tree/" + branch + "/f.txt", "/plain/" + branch + "/f.txt",
                                       "/miller/" + branch + "/", "/commit/" + id + ".tar", "/commit/" + id + ".patch"})
            get200("/dates" + path);
    }

    // The lists that hold them all, and a good child's history through one.
    const std::string heads = get200("/dates/heads/");
    for (const OddDate& d : kOddDates)
        EXPECT_NE(heads.find(std::string(">") + d.name + "</a>"), std::string::npos) << d.name;
    // A branch whose committer time does not read has no age, and sorts
    // after every dated one.
    EXPECT_EQ(test::count(heads, "<td data-int=\"\"></td>"), std::size(kOddDates) - 1);
    for (const std::string& path : {std::string("/dates/log/"), "/dates/log/?from=" + child_, std::string("/undated/log/")}) {
        const std::string log = get200(path);
        EXPECT_NE(log.find("/commit/" + odd_[0]), std::string::npos) << path;
        EXPECT_NE(log.find("/commit/" + root_), std::string::npos) << path;
    }
    for (const char* path : {"/", "/~alice", "/dates/", "/undated/", "/undated/heads/", "/undated/tree/-/",
                                   "/undated/tags/"})
        get200(path);
}

// Zones that are no whole quarter hour, zones of any digits and seconds git
// cannot hold, each in a commit of its own: the commit page and its .json
// show the time `git show` shows, in the zone's minutes as git reads them
// ("+0099" is 01:39, "+9999" 100:39), where git shows the epoch, the epoch.
class ZonesE2E : public test::OwnedServerSuite<ZonesE2E> {
  protected:
    static void SetUpTestSuite() {
        const test::FixtureRepo& w = makeWork();
        w.write("f.txt", "root\n");
        const std::string root = w.commit("root");
        const std::string tree = trimmed(w.git({"write-tree"}));
        for (const char* date : kDates) {
            const std::string who = std::string("Z One <z@one.example> ") + date;
            ids_.push_back(w.writeObject("commit", "tree " + tree + "\nparent " + root + "\nauthor " + who +
                                                       "\ncommitter " + who + "\n\nzone " + date + "\n"));
        }
        serve({{"zones", w.path() + "/.git"}});
    }

    static constexpr const char* kDates[] = {"1700000000 +0520", "1700000000 +5",     "1700000000 +0099",
                                             "1700000000 -0007", "1700000000 +9999",  "1700000000 +0530",
                                             "1700000000 -1234", "12345678901234567890 +0530",
                                             "18446744073709551616 +0100"};
    static inline std::vector<std::string> ids_;  // in the order of kDates
};

// git's "YYYY-MM-DD HH:MM:SS +hhmm" as the pages write a time: the zone in
// the minutes git reads in it, "+hh:mm".
std::string asPagesShow(const std::string& iso) {
    const size_t space = iso.rfind(' ');
    const std::string zone = iso.substr(space + 1);
    const long long number = std::stoll(zone.substr(1));
    const long long minutes = number / 100 * 60 + number % 100;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02lld:%02lld", zone[0], minutes / 60, minutes % 60);
    return iso.substr(0, space) + text;
}

TEST_F(ZonesE2E, TimesAreShownAsGitShowsThem) {
    std::vector<std::string> args = {"show", "-s", "--format=%ai"};
    args.insert(args.end(), ids_.begin(), ids_.end());
    const std::vector<std::string> shown = test::lines(work_->git(args));
    ASSERT_EQ(shown.size(), ids_.size());
    // git's own reading of the table's zones, for the record.
    EXPECT_EQ(shown[0], "2023-11-15 03:33:20 +0520");
    EXPECT_EQ(shown[1], "2023-11-14 22:18:20 +0005");
    EXPECT_EQ(shown[2], "2023-11-14 23:52:20 +0099");
    EXPECT_EQ(shown[3], "2023-11-14 22:06:20 -0007");
    EXPECT_EQ(shown[4], "2023-11-19 02:52:20 +9999");
    EXPECT_EQ(shown[7], "1970-01-01 00:00:00 +0000");
    for (size_t i = 0; i < ids_.size(); ++i) {
        SCOPED_TRACE(kDates[i]);
        const std::string at = asPagesShow(shown[i]);
        const std::string json = test::get200(port(), "/zones/commit/" + ids_[i] + ".json");
        EXPECT_EQ(test::count(json, "\"email\":\"z@one.example\",\"at\":\"" + at + "\""), 2u) << json;
        const std::string page = test::get200(port(), "/zones/commit/" + ids_[i]);
        EXPECT_EQ(test::count(page, test::escaped("Z One <z@one.example>") + " " + at), 2u);
    }
    EXPECT_EQ(asPagesShow(shown[4]), "2023-11-19 02:52:20+100:39");
    EXPECT_EQ(server_->server().log().find("caught error"), std::string::npos);
}

}  // namespace
}  // namespace mk
