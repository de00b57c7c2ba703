// The whole site as a newcomer meets it: every kind of page rendered in
// headless Chromium at a desk and a phone size, its layout measured (by
// server/site_walk_browser.mjs, once the page's own requests are answered)
// and its screenshots kept in the build tree for review; and every address
// the pages write followed from "/" over a repository holding every kind
// of object. The server is the built one on 127.0.0.1, with a signed-in
// administrator's session made as a sign-in would make it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "site/session.h"
#include "support/encode.h"
#include "support/parse.h"
#include "testlib/commit_fixture.h"
#include "testlib/crawl.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

constexpr char kSecretHex[] = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

// A file name of 140 characters without a hyphen or a space.
constexpr char kLongName[] =
    "ThisFileNameIsMadeOfManyWordsJoinedTogetherWithoutASingleHyphenOrSpaceSoThatNothingOffersTheBrowserAPlaceToBreak"
    "ItInsideAHeadingOrATrail.txt";
static_assert(sizeof(kLongName) - 1 == 140);
// A tag named as release pipelines name them: nothing in it offers a
// place to break a line.
constexpr char kLongTag[] = "release_candidate_2026_12_14_eu_central";
static_assert(sizeof(kLongTag) - 1 == 39);

// The commits whose pages the walk visits.
struct WalkCommits {
    std::string merge, changes, forged, deep, longName;
};

class SiteWalk : public ::testing::Test {
  protected:
    // The walk's repositories, in `dir`: `work`, holding every kind of
    // object, and `small`. A hundred and more git runs, made once per build
    // (see fixture_cache.h); the commits the walk visits go to `out`.
    static void buildRepositories(const std::string& dir, test::FixtureValues& out) {
        test::FixtureRepo work = test::FixtureRepo::init(dir + "/work");
        // Merges, a submodule, a binary, symbolic links, odd names...
        test::CommitFixture f = test::makeCommitFixture(work);
        out.set("merge", f.merge);
        // ... a README, a source file long enough to fill a screen, lines
        // wider than any window (words, and one word alone) in it and in
        // the blamed file, a first line of a message longer than a phone's
        // width, tags plain, annotated and signed, one with a "/" in its
        // name.
        // The README's table of 30 columns and its code span of one long
        // word are each wider than a phone.
        std::string table = "|", rule = "|", cells = "|";
        for (int i = 0; i < 30; ++i) {
            table += " column " + std::to_string(i) + " |";
            rule += "---|";
            cells += " " + std::to_string(i * 7) + " |";
        }
        work.write("README.md",
                   "# Fixture\n\nA repository with every kind of object, run by `make run`.\n\n```sh\nmake run\n```\n\n"
                   "> A quoted line.\n\n| kind | count |\n|---|---|\n| blob | 3 |\n\n" + table + "\n" + rule + "\n" + cells +
                       "\n\nSet `" + std::string(90, 'c') + "` once.\n");
        std::string wide = "# a line of words";
        for (int i = 0; i < 24; ++i) wide += " that goes on";
        wide += "\nwide = '" + std::string(240, 'w') + "'  # one word on a line\n";
        std::string code;
        for (int i = 0; i < 80; ++i) {
            code += "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + "\n";
            if (i == 3) code += wide;
        }
        work.write("src/main.py", code);
        std::string big;
        for (int i = 0; i < 400; ++i) big += (i == 200 ? "LINE 200\nextra\n" : "line " + std::to_string(i) + "\n");
        work.write("big.txt", big + wide);
        work.link("link-to-readme", "README.md");
        std::string notes;
        for (int i = 0; i < 12; ++i) notes += "note " + std::to_string(i) + "\n";
        work.write("notes.txt", notes);
        work.write("gone.txt", "a file the next commit deletes\n");
        work.commit(
            "readme and code, with a first line long enough to reach past a phone's width and then some more words "
            "after that\n\nand a body");
        work.git({"tag", "v1", f.root});
        const std::string key = dir + "/tag-key";
        test::runCommand({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "tagger@example.org", "-f", key});
        work.git({"-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "tag", "-s", "-m", "release two", "v2"});
        work.git({"tag", "rel/3", f.merge});
        // A tag named as release pipelines name them, 39 characters.
        work.git({"tag", "-a", "-m", "a release", kLongTag, f.root});
        // A tag whose message has paragraphs, an indented line and a word
        // longer than a phone's width.
        work.git({"tag", "-a", "-m",
                  "Release one\n\nWith a body.\n    kept as written\nand " + std::string(120, 'x') + " at its end", "v0.9",
                  f.root});
        // A commit that deletes a file, creates one and changes lines of a
        // third, with a message of lines and paragraphs, one of them
        // longer than any window.
        work.git({"rm", "-q", "gone.txt"});
        work.write("created.txt", "a new file\n");
        work.write("notes.txt", "note 0\nnote 1\nnote two\nnote 3\nnote 4\nnote 5\nnote 6\nnote 7\nnote 8\nnote 9\n");
        std::string wideLine = "A line of words";
        for (int i = 0; i < 30; ++i) wideLine += " that goes on";
        // Signed, so that its page and the log show a signature that
        // verifies; and below, a copy with its message changed, whose
        // signature no longer does.
        work.git({"config", "gpg.format", "ssh"});
        work.git({"config", "user.signingkey", key});
        work.git({"config", "commit.gpgsign", "true"});
        const std::string changes =
            work.commit("Every kind of change\n\nBody paragraph one\nsecond line of it.\n    indented as written\n\n" +
                        wideLine + "\nSigned-off-by: A <a@b>");
        work.git({"config", "commit.gpgsign", "false"});
        std::string forged = work.git({"cat-file", "commit", changes});
        forged.replace(forged.find("Every kind of change"), 20, "Every kind of changes");
        test::writeFile(dir + "/forged", forged);
        const std::string forgedId = test::trimmed(
            test::runCommand({"sh", "-c", "exec git -C \"$1\" hash-object -t commit -w --stdin <\"$2\"", "sh",
                              work.path(), dir + "/forged"}, "", test::FixtureRepo::gitEnv())
                .out);
        work.git({"branch", "forged", forgedId});
        out.set("changes", changes);
        out.set("forged", forgedId);
        // Paths as real projects name them: a commit that adds two files
        // nine folders deep, and one that adds a file whose name of 140
        // characters holds no hyphen, so that nothing in it offers a place
        // to break a line.
        const std::string deep = "src/main/java/org/apache/commons/configuration2/builder/fluent/";
        work.write(deep + "FileBasedBuilderParametersImpl.java",
                   "public class FileBasedBuilderParametersImpl extends BasicBuilderParameters {}\n");
        work.write(deep + "FileBasedBuilderProperties.java", "public interface FileBasedBuilderProperties<T> {}\n");
        out.set("deep", work.commit("Builder parameters for files"));
        work.write(kLongName, "a name longer than any heading\n");
        out.set("longName", work.commit("A file of a very long name"));
        // Repositories named as teams name them, 35 to 41 characters, for
        // the front page and their owner's: each a small history of its own.
        test::FixtureRepo small = test::FixtureRepo::init(dir + "/small");
        small.write("README.md", "# Service\n");
        small.commit("first");
    }

    static void SetUpTestSuite() {
        temp_ = new test::TempDir();
        const std::string at = temp_->sub("fixture");
        test::FixtureValues v;
        ASSERT_TRUE(test::cachedFixture("SiteWalk", at, v, buildRepositories));
        commits_ = new WalkCommits{.merge = v.get("merge"),
                                   .changes = v.get("changes"),
                                   .forged = v.get("forged"),
                                   .deep = v.get("deep"),
                                   .longName = v.get("longName")};
        const test::FixtureRepo work(at + "/work"), small(at + "/small");

        server_ = new test::OwnedServer(
            *temp_,
            {{"fixture", work.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "every kind of object"},
             // Its owner may push: the page shows them how.
             {"empty", "", AccessLevel::Public, AccessLevel::Private, "no commit yet"},
             // The other access levels over a small history: the link
             // crawl reads every address of each, and a copy of the
             // fixture tripled it with the same pages under other names.
             {"hidden", small.path() + "/.git", AccessLevel::Unlisted, AccessLevel::Off, "reached by its address"},
             {"secret", small.path() + "/.git", AccessLevel::Private, AccessLevel::Off, "its owner's alone"},
             {"platform-infrastructure-terraform-modules", small.path() + "/.git", AccessLevel::Public,
              AccessLevel::Off, "Terraform modules for the shared platform: networks, clusters and registries"},
             {"customer-onboarding-service-backend", small.path() + "/.git", AccessLevel::Public, AccessLevel::Off,
              "Sign-up, identity checks and the first invoice"},
             {"internal-developer-portal-frontend-app", small.path() + "/.git", AccessLevel::Public,
              AccessLevel::Off, "The portal's web front end"}},
            test::OwnedServerOptions{.withDatabase = [] {
                                         // User 1, the owner of both, is the administrator.
                                         auto s = createSession(1, "x");
                                         ASSERT_TRUE(s.ok());
                                         auto mac = sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s);
                                         ASSERT_TRUE(mac.ok());
                                         cookie_ = new std::string(std::to_string(s->id) + "." + hexLower(*mac));
                                     },
                                     // The crawl asks for four addresses at once from one
                                     // address, commit pages among them: room for all four
                                     // among the places for costly work, whatever the cores.
                                     .args = {"--session-secret", kSecretHex, "--nproc", "6"},
                                     .env = {{"MK_COSTLY_PLACES", "4"}, {"MK_COSTLY_SHARE", "4"}}});
        // The repository band shows its links ("login"; "new", "settings",
        // "logout") only where a sign-in provider is set up, and then the
        // sign-in page goes straight to the provider: a second server, with
        // one, for the band. Its front page and its owner's list only names
        // of three to eight characters, idle for years, as a small team's
        // lists do.
        bandTemp_ = new test::TempDir();
        bandServer_ = new test::OwnedServer(
            *bandTemp_,
            {{"fixture", work.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "every kind of object"},
             {"api", small.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "The public API"},
             {"docs", small.path() + "/.git", AccessLevel::Public, AccessLevel::Off,
              "Guides, the runbooks of the on-call rota and the design notes of every service"},
             {"billing", small.path() + "/.git", AccessLevel::Public, AccessLevel::Off, ""},
             {"webhooks", small.path() + "/.git", AccessLevel::Public, AccessLevel::Off,
              "Sends events to the subscribers' endpoints"}},
            test::OwnedServerOptions{.withDatabase = [] {
                                         auto s = createSession(1, "x");
                                         ASSERT_TRUE(s.ok());
                                         auto mac = sessionHmacWithKey(test::secretBytesOf(kSecretHex), *s);
                                         ASSERT_TRUE(mac.ok());
                                         bandCookie_ = new std::string(std::to_string(s->id) + "." + hexLower(*mac));
                                     },
                                     // A mirror, whose band says so.
                                     .args = {"--session-secret", kSecretHex, "--oauth2-client",
                                              "discord|walk-client|walk-secret", "--mirror",
                                              "mirrored,file://" + work.path()}});
    }
    static void TearDownTestSuite() {
        delete bandServer_;
        delete bandTemp_;
        delete bandCookie_;
        bandServer_ = nullptr;
        bandTemp_ = nullptr;
        delete server_;
        delete temp_;
        delete commits_;
        delete cookie_;
        server_ = nullptr;
        temp_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(cookie_, nullptr);
        ASSERT_NE(bandCookie_, nullptr);
        ASSERT_TRUE(bandServer_->server().running()) << bandServer_->server().log();
        ASSERT_TRUE(server_->server().running()) << server_->server().log();
        ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is a test package";
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->server().log();
    }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    static test::TempDir* temp_;
    static test::OwnedServer* server_;
    static WalkCommits* commits_;
    static std::string* cookie_;
    static test::TempDir* bandTemp_;
    static test::OwnedServer* bandServer_;
    static std::string* bandCookie_;
};
test::TempDir* SiteWalk::bandTemp_ = nullptr;
test::OwnedServer* SiteWalk::bandServer_ = nullptr;
std::string* SiteWalk::bandCookie_ = nullptr;
test::TempDir* SiteWalk::temp_ = nullptr;
test::OwnedServer* SiteWalk::server_ = nullptr;
WalkCommits* SiteWalk::commits_ = nullptr;
std::string* SiteWalk::cookie_ = nullptr;

// What the browser run measured: facts["blob@1280"]["row_height"].
using Facts = std::map<std::string, std::map<std::string, std::string>>;

double num(const Facts& facts, const std::string& page, const std::string& key) {
    auto p = facts.find(page);
    if (p == facts.end()) {
        ADD_FAILURE() << page << " was not measured";
        return -1e9;
    }
    auto v = p->second.find(key);
    if (v == p->second.end()) {
        ADD_FAILURE() << page << " has no " << key;
        return -1e9;
    }
    return std::stod(v->second);
}

// A colour as the browser computes it, "rgb(r, g, b)" or "rgba(r, g, b,
// a)", as red, green, blue (0-255) and alpha (0-1); nullopt for anything
// else.
std::optional<std::array<double, 4>> parseCssColour(const std::string& text) {
    std::smatch m;
    static const std::regex rgb(R"(^rgba?\((\d+(?:\.\d+)?), (\d+(?:\.\d+)?), (\d+(?:\.\d+)?)(?:, ([\d.]+))?\)$)");
    if (!std::regex_match(text, m, rgb)) return std::nullopt;
    return std::array<double, 4>{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), m[4].matched ? std::stod(m[4]) : 1.0};
}

// The contrast ratio of text in `fore` on `back` (an opaque colour), as
// WCAG 2 defines it: (L1 + 0.05) / (L2 + 0.05) of the relative luminances,
// lighter over darker; a text colour with alpha is first blended onto the
// background, as it is painted.
double contrastRatio(const std::array<double, 4>& fore, const std::array<double, 4>& back) {
    auto luminance = [](const std::array<double, 3>& c) {
        double l[3];
        for (int i = 0; i < 3; ++i) {
            const double s = c[i] / 255.0;
            l[i] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        }
        return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    };
    const double a = fore[3];
    const std::array<double, 3> painted = {fore[0] * a + back[0] * (1 - a), fore[1] * a + back[1] * (1 - a),
                                           fore[2] * a + back[2] * (1 - a)};
    const double l1 = luminance(painted), l2 = luminance({back[0], back[1], back[2]});
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

TEST(ContrastRatio, MatchesTheKnownPairs) {
    const struct {
        const char* fore;
        const char* back;
        double ratio;
    } cases[] = {
        {"rgb(0, 0, 0)", "rgb(255, 255, 255)", 21.0},
        {"rgb(255, 255, 255)", "rgb(255, 255, 255)", 1.0},
        {"rgb(255, 255, 255)", "rgb(0, 0, 0)", 21.0},
        // The greys either side of AA's 4.5 on white.
        {"rgb(118, 118, 118)", "rgb(255, 255, 255)", 4.54},
        {"rgb(119, 119, 119)", "rgb(255, 255, 255)", 4.48},
        // Half-transparent black on white is painted a mid grey (127.5).
        {"rgba(0, 0, 0, 0.5)", "rgb(255, 255, 255)", 3.98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fore) + " on " + c.back);
        auto fore = parseCssColour(c.fore);
        auto back = parseCssColour(c.back);
        ASSERT_TRUE(fore && back);
        EXPECT_NEAR(contrastRatio(*fore, *back), c.ratio, 0.01);
    }
    EXPECT_FALSE(parseCssColour("transparent"));
    EXPECT_FALSE(parseCssColour("color(srgb 1 1 1)"));
}

// The pages a newcomer meets; names beginning "signed-" are visited with
// the administrator's session. A path may go on with steps the browser
// takes before measuring (see site_walk_browser.mjs).
std::vector<std::pair<std::string, std::string>> walkedPages(const WalkCommits& commits) {
    return {
        {"home", "/"},
        {"404-out", "/no/such/page"},
        {"404-in", "/fixture/tree/-/no-such-file"},
        {"summary", "/fixture/"},
        {"empty", "/empty/"},
        {"tree", "/fixture/tree/-/"},
        {"tree-names", "/fixture/tree/-/names/"},
        {"blob", "/fixture/tree/-/src/main.py"},
        {"blob-binary", "/fixture/tree/-/bin.dat"},
        {"plain", "/fixture/plain/-/src/main.py"},
        {"log", "/fixture/log/"},
        {"commit", "/fixture/commit/" + commits.merge},
        {"commit-changes", "/fixture/commit/" + commits.changes},
        {"commit-split", "/fixture/commit/" + commits.changes + "?diff=split"},
        {"commit-forged", "/fixture/commit/" + commits.forged},
        // Changed files nine folders deep, and a name of 140 characters in
        // a diff's heading, the changed files and a file's trail.
        {"commit-deep", "/fixture/commit/" + commits.deep},
        {"commit-long-name", "/fixture/commit/" + commits.longName},
        {"blob-long-name", std::string("/fixture/tree/-/") + kLongName},
        {"blame", "/fixture/blame/-/big.txt"},
        {"history", "/fixture/history/-/a.txt"},
        {"heads", "/fixture/heads/"},
        {"tags", "/fixture/tags/"},
        {"tag", "/fixture/tags/v2"},
        {"tag-message", "/fixture/tags/v0.9"},
        {"tag-long", std::string("/fixture/tags/") + kLongTag},
        {"filesearch", "/fixture/filesearch/-/?q=txt"},
        {"search", "/fixture/search/-/?q=line"},
        {"miller", "/fixture/miller/-/"},
        // A folder's column opened beside the first.
        {"miller-open", "/fixture/miller/-/ | click .mcolumn-tree td.objtree a | wait .target > .mcolumn"},
        {"unlisted", "/hidden/"},
        {"login", "/-/login"},
        {"signed-home", "/"},
        {"signed-user", "/~alice"},
        {"signed-settings", "/-/settings"},
        // A token just made: its secret shown once, and the list of tokens.
        {"signed-token", "/-/settings | fill #pat-create-label walk | submit #pat-create-label"},
        {"signed-new", "/-/new"},
        {"signed-tree", "/fixture/tree/-/"},
        {"signed-empty", "/empty/"},
        {"signed-private", "/secret/"},
        {"signed-reposettings", "/fixture/settings"},
        {"signed-404-in", "/fixture/tree/-/no/such"},
    };
}

// The pages of the band server: a repository's band with its links, signed
// out and in, a mirror's, and the lists of its short names.
std::vector<std::pair<std::string, std::string>> bandPages() {
    return {{"band", "/fixture/"},
            {"signed-band", "/fixture/tree/-/"},
            {"mirror", "/mirrored/"},
            {"band-home", "/"},
            {"band-user", "/~alice"}};
}

// The widths of the two walks: a rule's @media conditions are judged at
// both in each walk, so that a rule is met where its conditions hold on
// whichever page it is met.
constexpr char kWalkWidths[] = "1280,390";

// What a walk found of the site's style sheet: its rules, each "WIDTHS
// TEXT" (the walk's widths at which its @media conditions hold, "-" for
// none), and the ones that met an element of some page.
struct StyleRules {
    std::vector<std::string> rules;
    std::set<size_t> met;
};

// Renders `pages` of the server at `port` at `size` ("WxH"), keeping the
// screenshots in `out`; adds what was measured to `facts`, the rules of
// the style sheet that the pages met to `style`, and the console errors
// to `consoleErrors`.
void browse(uint16_t port, const std::string& cookie, const std::string& size,
            const std::vector<std::pair<std::string, std::string>>& pages, const std::string& out, Facts& facts,
            StyleRules& style, std::string& consoleErrors) {
    std::vector<std::string> args = {"node", std::string(MK_SOURCE_DIR) + "/server/site_walk_browser.mjs",
                                     "http://127.0.0.1:" + std::to_string(port), out, cookie, size, kWalkWidths};
    for (const auto& [name, path] : pages) args.push_back(name + "=" + path);
    test::CommandResult run = test::runCommand(args, MK_SOURCE_DIR, {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\ndone\n"), std::string::npos) << run.out << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> rules;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, page, key, value;
        words >> kind >> page >> key >> std::ws;
        std::getline(words, value);
        if (kind == "fact") facts[page][key] = test::trimmed(value);
        if (kind == "console") consoleErrors += line + "\n";
        // "rule INDEX WIDTHS TEXT", in order of INDEX.
        if (kind == "rule") {
            EXPECT_EQ(page, std::to_string(rules.size())) << line;
            rules.push_back(key + " " + value);
        }
        // "rules PAGE INDEX,...".
        if (kind == "rules") {
            std::istringstream indexes(key);
            for (std::string index; std::getline(indexes, index, ',');) style.met.insert(std::stoul(index));
        }
    }
    // Both servers serve the one sheet.
    EXPECT_FALSE(rules.empty()) << run.out;
    if (style.rules.empty()) style.rules = rules;
    EXPECT_EQ(rules, style.rules);
}

// The rules that no page of the walk met where their @media conditions
// hold, but for those only a state the walk cannot make reaches; the
// count of those excepted goes to `excepted`.
std::vector<std::string> rulesMeetingNothing(const StyleRules& style, size_t& excepted) {
    // Each with its reason.
    static const std::vector<std::pair<std::regex, std::string>> unreached = {
        {std::regex(R"(\.htmx-request\b)"), "the request indicator, shown only while its request runs"},
        {std::regex(R"(\.skeleton\b)"), "the placeholder of a row whose last commit the tree's walk, cut short, did not find"},
        {std::regex(R"(^[^ ]+ ::highlight\()"), "the client script's highlights mark ranges of text, not elements"},
        {std::regex(R"(^[^ ]+ \.idleage \{ &\.(milliseconds|seconds|minutes|hours|days|weeks|months) \}$)"),
         "an age of less than a year, which depends on how long ago the walk made its tags and token"},
        {std::regex(R"(\[colspan="2"\])"), "a cell over two columns, which no table writes yet"},
        {std::regex(R"(\.mcolumn-notice\b)"),
         "the column browser's notice of a folder past the listing's bound, which the walk's fixture does not hold; "
         "pages/list_rows_e2e_test.cc lays it out in a browser"},
        {std::regex(R"(^[^ ]+ \.markdown \{ & a-[a-z]+ \}$)"),
         "the highlighter's elements in a README's code, which the renderer does not write yet"},
    };
    std::vector<std::string> out;
    excepted = 0;
    for (size_t i = 0; i < style.rules.size(); ++i) {
        const std::string& rule = style.rules[i];
        if (style.met.count(i) && !rule.starts_with("- ")) continue;
        const bool known = std::any_of(unreached.begin(), unreached.end(),
                                       [&](const auto& u) { return std::regex_search(rule, u.first); });
        if (known) {
            ++excepted;
            continue;
        }
        out.push_back(rule);
    }
    return out;
}

// Renders every page at `width` x `height`, keeps the screenshots in
// build/site_walk_pages/ for review, checks what holds at every size, and
// returns the measures for the size's own checks.
Facts walkAt(uint16_t port, const std::string& cookie, uint16_t bandPort, const std::string& bandCookie,
             const WalkCommits& commits, int width, int height) {
    const std::string out = std::string(MK_BINARY_DIR) + "/site_walk_pages";
    std::filesystem::create_directories(out);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    Facts facts;
    // The script adds to the account of its steps page by page.
    std::filesystem::remove(out + "/walk-" + std::to_string(width) + ".log");
    std::string consoleErrors;
    StyleRules style;
    browse(port, cookie, size, walkedPages(commits), out, facts, style, consoleErrors);
    browse(bandPort, bandCookie, size, bandPages(), out, facts, style, consoleErrors);
    // Every rule of the site's style sheet meets an element of some page
    // where its @media conditions hold: a selector that aims at markup no
    // page writes leaves the layout it states out of effect.
    size_t excepted = 0;
    const std::vector<std::string> aimless = rulesMeetingNothing(style, excepted);
    for (const std::string& rule : aimless) ADD_FAILURE() << "a style rule meets nothing: " << rule;
    std::cout << style.rules.size() << " style rules, " << aimless.size() << " meeting nothing, " << excepted
              << " reached only by states the walk cannot make\n";
    auto pages = walkedPages(commits);
    for (auto& page : bandPages()) pages.push_back(page);
    // No console error but the refused requests to the CDN, which the
    // script leaves out.
    EXPECT_EQ(consoleErrors, "");

    const std::string w = "@" + std::to_string(width);
    for (const auto& [name, path] : pages) {
        SCOPED_TRACE(name + w + " " + path);
        const bool notFound = name.find("404") != std::string::npos;
        EXPECT_EQ(num(facts, name + w, "status"), notFound ? 404 : 200);
        EXPECT_TRUE(std::filesystem::exists(out + "/" + name + "-" + std::to_string(width) + ".png"));
        if (name == "plain" || name == "login") continue;  // no site frame
        // Nothing makes the page itself wider than the window: wide
        // tables and code scroll in their own box.
        EXPECT_LE(num(facts, name + w, "overflow_x"), 1);
        // The page's own part starts where its header does.
        EXPECT_NEAR(num(facts, name + w, "content_left"), num(facts, name + w, "logo_left"), 2);
        if (facts[name + w].count("tabs")) {
            EXPECT_EQ(num(facts, name + w, "tabs_visible"), num(facts, name + w, "tabs"));
            EXPECT_EQ(num(facts, name + w, "tab_overlaps"), 0);
            EXPECT_EQ(num(facts, name + w, "tabs_out_of_reach"), 0);
            // A finger's height, at least.
            EXPECT_GE(num(facts, name + w, "tab_min_height"), 24);
        }
        if (facts[name + w].count("crumb_links")) {
            EXPECT_EQ(num(facts, name + w, "crumb_links_visible"), num(facts, name + w, "crumb_links"));
        }
        if (facts[name + w].count("cells_squeezed")) {
            EXPECT_EQ(num(facts, name + w, "cells_squeezed"), 0);
        }
        // A path in a heading or a trail breaks inside it rather than
        // being cut or reaching past it; a heading's path starts on the
        // line of the heading's marker.
        EXPECT_EQ(num(facts, name + w, "headings_past_box"), 0);
        if (facts[name + w].count("heading_paths")) {
            EXPECT_EQ(num(facts, name + w, "heading_paths_below_marker"), 0);
        }
        EXPECT_EQ(num(facts, name + w, "htmx_failed"), 0);
        // The band's links read against the band (WCAG AA for text).
        const int bandLinks = facts[name + w].count("band_links") ? int(num(facts, name + w, "band_links")) : 0;
        for (int i = 0; i < bandLinks; ++i) {
            const std::string link = "band_link_" + std::to_string(i);
            SCOPED_TRACE(facts[name + w][link]);
            auto fore = parseCssColour(facts[name + w][link + "_color"]);
            auto back = parseCssColour(facts[name + w][link + "_background"]);
            if (!fore || !back) {
                ADD_FAILURE() << "unread colours: " << facts[name + w][link + "_color"] << " on "
                              << facts[name + w][link + "_background"];
                continue;
            }
            EXPECT_GE(contrastRatio(*fore, *back), 4.5)
                << facts[name + w][link + "_color"] << " on " << facts[name + w][link + "_background"];
        }
        // An avatar that did not load (none does: its host is refused)
        // keeps a small box of its own and paints no text over the name.
        if (facts[name + w].count("avatars")) {
            EXPECT_EQ(num(facts, name + w, "avatars_broken"), num(facts, name + w, "avatars"));
            EXPECT_LE(num(facts, name + w, "avatar_max_side"), 16);
            EXPECT_EQ(num(facts, name + w, "avatars_over_text"), 0);
            EXPECT_EQ(num(facts, name + w, "avatars_painting_text"), 0);
        }
    }
    // The checks above met what they are about: band links signed in and
    // out, avatars on the pages that show authors.
    EXPECT_EQ(num(facts, "band" + w, "band_links"), 1);
    EXPECT_EQ(num(facts, "signed-band" + w, "band_links"), 3);
    for (const char* page : {"log", "commit", "heads", "tag", "history"})
        EXPECT_GE(num(facts, page + w, "avatars"), 1) << page;
    // The column browser's first column comes by an htmx request after the
    // page loads: it was answered before the page was measured.
    EXPECT_GE(num(facts, "miller" + w, "htmx_requests"), 1);
    // Names short enough to show whole are not cut; search results wrap
    // inside the page, also over the fixture's long lines.
    EXPECT_EQ(num(facts, "tree" + w, "short_names_cut"), 0);
    EXPECT_EQ(num(facts, "tree-names" + w, "short_names_cut"), 0);
    EXPECT_GE(num(facts, "search" + w, "result_tables"), 2);
    EXPECT_EQ(num(facts, "search" + w, "result_tables_past_window"), 0);
    // The file page is laid out as the folder page is: crumbs and table
    // start at the same place.
    EXPECT_NEAR(num(facts, "blob" + w, "crumb_left"), num(facts, "tree" + w, "crumb_left"), 2);
    EXPECT_NEAR(num(facts, "blob" + w, "table_left"), num(facts, "tree" + w, "table_left"), 2);
    // Code lines as compact as a code view's: about 20 px a line.
    EXPECT_LE(num(facts, "blob" + w, "row_height"), 24);
    EXPECT_LE(num(facts, "blame" + w, "row_height"), 24);

    // Messages keep their lines: the commit's body (four lines and a blank
    // one, or more where the long one wraps) and the tag's (four lines and
    // a blank one), each inside the window.
    for (const char* page : {"commit-changes", "tag-message"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(facts[page + w]["message_white_space"], "pre-wrap");
        EXPECT_GE(num(facts, page + w, "message_lines"), 5);
        EXPECT_EQ(num(facts, page + w, "message_past_window"), 0);
    }
    // The commit page's meta grid shows each label beside its value, and
    // it and the message are held to 70rem.
    for (const char* page : {"commit", "commit-changes", "commit-split", "commit-forged"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(num(facts, page + w, "meta_columns"), 2);
        EXPECT_LE(num(facts, page + w, "meta_width"), 70 * 16);
        EXPECT_LE(num(facts, page + w, "message_width"), 70 * 16);
    }
    // The lists of repositories, the front page's and their owner's, hold
    // names of 41 characters on one server and of three to eight on the
    // other: each name and idle time stays whole on one line inside its
    // cell, and the descriptions keep 8rem at least.
    const std::pair<const char*, int> repoLists[] = {
        {"home", 41}, {"signed-home", 41}, {"signed-user", 41}, {"band-home", 8}, {"band-user", 8}};
    for (const auto& [page, longest] : repoLists) {
        SCOPED_TRACE(page);
        const std::string at = page + w;
        EXPECT_GE(num(facts, at, "repo_names"), 4);
        EXPECT_EQ(num(facts, at, "repo_longest_name"), longest);
        EXPECT_EQ(num(facts, at, "repo_names_wrapped"), 0);
        EXPECT_EQ(num(facts, at, "repo_names_past_cell"), 0);
        EXPECT_EQ(num(facts, at, "idle_wrapped"), 0);
        EXPECT_GE(num(facts, at, "description_min_width"), 8 * 16);
    }
    // Every changed file shows its icon and the start of its name inside
    // the changed files' column, nine folders deep or with a name of 140
    // characters; a name cut short ends in an ellipsis, and the column
    // does not scroll sideways.
    for (const char* page :
         {"commit", "commit-changes", "commit-split", "commit-forged", "commit-deep", "commit-long-name"}) {
        SCOPED_TRACE(page);
        const std::string at = page + w;
        EXPECT_GE(num(facts, at, "changed_files_names"), 1);
        EXPECT_EQ(num(facts, at, "changed_files_names_inside"), num(facts, at, "changed_files_names"));
        EXPECT_EQ(num(facts, at, "changed_files_cut_silently"), 0);
        EXPECT_LE(num(facts, at, "changed_files_scroll_x"), 1);
        // Each of its files and folders, and its button, focused from the
        // keyboard, shows its whole ring inside the column.
        EXPECT_GE(num(facts, at, "changed_files_focusable"), num(facts, at, "changed_files_names") + 1);
        EXPECT_EQ(num(facts, at, "changed_files_rings"), num(facts, at, "changed_files_focusable"));
        EXPECT_EQ(num(facts, at, "changed_files_rings_cut"), 0);
    }
    // Both files of the deep commit stand nine folders down, and the
    // check of headings met the long name's.
    EXPECT_EQ(num(facts, "commit-deep" + w, "changed_files_names"), 2);
    EXPECT_EQ(num(facts, "commit-deep" + w, "changed_files_depth"), 10);
    EXPECT_GE(num(facts, "commit-long-name" + w, "headings"), 1);
    EXPECT_GE(num(facts, "blob-long-name" + w, "headings"), 1);
    // The check of paths that start on their heading's marker line (above,
    // on every page) met the diffs' headings and the search results',
    // among them the long name's and the deep paths', which are longer
    // than what the marker leaves of a heading's line at both widths.
    for (const char* page : {"commit-changes", "commit-deep", "commit-long-name", "search"})
        EXPECT_GE(num(facts, page + w, "heading_paths"), 1) << page;
    std::cout << "page widths" << w << ":";
    for (const char* page :
         {"home", "band-home", "signed-user", "band-user", "commit-deep", "commit-long-name", "blob-long-name"})
        std::cout << " " << page << "=" << facts[page + w]["page_width"];
    std::cout << "\ntable widths" << w << ":";
    for (const char* page : {"home", "band-home", "signed-user", "band-user"})
        std::cout << " " << page << "=" << facts[page + w]["table_width"] << " (scrolls "
                  << facts[page + w]["table_scroll_x"] << ")";
    std::cout << "\nfocus rings cut" << w << ":";
    for (const char* page : {"commit", "commit-deep", "commit-long-name"})
        std::cout << " " << page << "=" << facts[page + w]["changed_files_rings_cut"] << " by "
                  << facts[page + w]["changed_files_ring_cut_px"] << "px";
    std::cout << "\nheading paths below the marker's line" << w << ":";
    for (const char* page : {"commit-deep", "commit-long-name", "search"})
        std::cout << " " << page << "=" << facts[page + w]["heading_paths_below_marker"] << " of "
                  << facts[page + w]["heading_paths"] << ", deepest " << facts[page + w]["heading_path_drop"] << "px";
    std::cout << "\n";
    // The repository settings' access table fills its form.
    EXPECT_NEAR(num(facts, "signed-reposettings" + w, "access_table_width"),
                num(facts, "signed-reposettings" + w, "access_form_width"), 2);
    for (const std::string page : {"commit-changes", "signed-reposettings"}) {
        std::cout << page << w << ":";
        for (const char* key : {"message_white_space", "message_lines", "meta_columns", "meta_width", "message_width",
                                "code_display", "changed_files_width", "changed_files_position",
                                "changed_files_overflow_y", "changed_files_beside_diffs", "changed_files_to_diffs",
                                "diffs_width", "access_table_width", "access_form_width"})
            if (facts[page + w].count(key)) std::cout << " " << key << "=" << facts[page + w][key];
        std::cout << "\n";
    }
    return facts;
}

// At a desk: the tab bar is one row, and a screen shows a screenful of
// code, not a dozen lines.
TEST_F(SiteWalk, EveryPageRendersCleanlyAtADeskSize) {
    Facts facts = walkAt(server_->port(), *cookie_, bandServer_->port(), *bandCookie_, *commits_, 1280, 900);
    for (const auto& [name, path] : walkedPages(*commits_)) {
        if (facts[name + "@1280"].count("tabs")) {
            EXPECT_EQ(num(facts, name + "@1280", "tab_rows"), 1) << name;
        }
    }
    EXPECT_GE(num(facts, "blob@1280", "rows_on_screen"), 25);
    // The changed files stand in a 15rem column beside the diffs, 1rem
    // apart, and stay in sight, scrolling on their own, as the diffs
    // scroll by.
    for (const char* page : {"commit", "commit-changes", "commit-split", "commit-deep", "commit-long-name"}) {
        SCOPED_TRACE(page);
        const std::string at = std::string(page) + "@1280";
        EXPECT_EQ(facts[at]["code_display"], "grid");
        EXPECT_NEAR(num(facts, at, "changed_files_width"), 15 * 16, 1);
        EXPECT_EQ(num(facts, at, "changed_files_beside_diffs"), 1);
        EXPECT_NEAR(num(facts, at, "changed_files_to_diffs"), 16, 1);
        EXPECT_EQ(facts[at]["changed_files_position"], "sticky");
        EXPECT_EQ(facts[at]["changed_files_overflow_y"], "auto");
    }
}

// On a phone, the tables with a message column scroll rather than squeeze
// it, and each page shows the column it is opened for without sideways
// scrolling: the log its messages with age and author, the tree its names,
// blame its code beside the line numbers (the code scrolls in its own box).
TEST_F(SiteWalk, EveryPageRendersCleanlyAtAPhoneSize) {
    Facts facts = walkAt(server_->port(), *cookie_, bandServer_->port(), *bandCookie_, *commits_, 390, 844);
    for (const char* page : {"tree", "log", "history", "heads", "home", "signed-home", "signed-user"})
        EXPECT_EQ(num(facts, std::string(page) + "@390", "table_scrolls"), 1) << page;
    // The lists of repositories are wider than a phone with their long
    // names: they scroll in that box. With short names they fit it whole,
    // the idle times in sight without scrolling.
    for (const char* page : {"home", "signed-home", "signed-user"})
        EXPECT_GT(num(facts, std::string(page) + "@390", "table_scroll_x"), 0) << page;
    for (const char* page : {"band-home", "band-user"}) {
        EXPECT_EQ(num(facts, std::string(page) + "@390", "table_scroll_x"), 0) << page;
        EXPECT_EQ(num(facts, std::string(page) + "@390", "cells_past_window"), 0) << page;
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> mainColumns = {
        {"log", {"age", "author", "message"}},
        {"tree", {"name"}},
        {"tree-names", {"name"}},
        {"signed-tree", {"name"}},
        {"blame", {"line_number", "code"}},
    };
    for (const auto& [page, columns] : mainColumns) {
        for (const std::string& column : columns) {
            SCOPED_TRACE(page + " " + column);
            EXPECT_GE(num(facts, page + "@390", column + "_cells"), 3);
            EXPECT_EQ(num(facts, page + "@390", column + "_in_window"), num(facts, page + "@390", column + "_cells"));
        }
    }
    // Nothing of the log's, the tree's or the search results' rows is out
    // of the window.
    for (const char* page : {"log", "tree", "tree-names", "search"})
        EXPECT_EQ(num(facts, std::string(page) + "@390", "cells_past_window"), 0) << page;
    // The changed files stand above the diffs, as wide as they are.
    for (const char* page : {"commit", "commit-changes", "commit-split", "commit-deep", "commit-long-name"}) {
        SCOPED_TRACE(page);
        const std::string at = std::string(page) + "@390";
        EXPECT_EQ(facts[at]["code_display"], "block");
        EXPECT_EQ(num(facts, at, "changed_files_beside_diffs"), 0);
        EXPECT_NEAR(num(facts, at, "changed_files_width"), num(facts, at, "diffs_width"), 1);
    }
}

// Every address the site writes, followed from "/" by the signed-in
// administrator (who is offered the most), answers: no 404, no 500, and
// at most one redirect on the way. The column browser, which no page links
// to, is a second start, so that its columns' addresses are followed too.
TEST_F(SiteWalk, EveryLinkFromTheHomePageAnswers) {
    // Pages the site links to but does not serve, each with its reason.
    const std::vector<std::pair<std::regex, std::string>> exceptions = {
        {std::regex("^/[a-z]+/issues/.*"), "issues are not part of this server"},
    };
    // Sign-out ends the session the rest of the walk signs in with.
    const std::string skip = "^/-/logout";
    // The site writes some 2,400 addresses; the bound
    // only keeps a site that writes ever new ones from running on.
    const std::vector<test::CrawledLink> links =
        test::crawlLinks(base(), *cookie_, 8000, skip, {"/", "/fixture/miller/-/"});
    std::set<std::string> kinds;
    for (const test::CrawledLink& link : links) {
        const std::string& path = link.path;
        // "/fixture/tree/..." counts as "tree".
        if (path.starts_with("/fixture/")) kinds.insert(path.substr(9, path.find_first_of("/?", 9) - 9));
        const auto excepted = std::find_if(exceptions.begin(), exceptions.end(),
                                           [&](const auto& e) { return std::regex_match(path, e.first); });
        if (excepted != exceptions.end()) continue;
        EXPECT_TRUE(link.status != 0 && link.status != 404 && link.status < 500)
            << link.status << " " << path << " linked from " << link.from;
        EXPECT_LE(link.hops, 1) << path << " linked from " << link.from;
    }
    // The walk went everywhere a reader can.
    EXPECT_GT(links.size(), 100u);
    std::cout << "the walk reached " << links.size() << " addresses\n";
    for (const char* kind : {"tree", "plain", "log", "commit", "blame", "history", "heads", "tags", "filesearch",
                             "search", "miller"})
        EXPECT_TRUE(kinds.count(kind)) << kind << " was never linked";
}

}  // namespace
}  // namespace mk
