// The home, branches and tags pages from outside: a real server over owned
// repositories that git made, every answer compared with what git lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "templates/testdata/nu_check.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::lines;
using test::trimmed;

// What a browser reads back from the escaper's output.
std::string unescapeHtml(std::string text) {
    // Only these four names are turned back. Any other reference, such as "&semi;" or "&hellip;",
    // stays in the text as it is.
    static const std::pair<std::string, std::string> names[] = {
        {"&AMP;", "&"}, {"&LT;", "<"}, {"&GT;", ">"}, {"&QUOT;", "\""}};
    std::string out;
    // One pass from left to right, and what was written is not read again: "&AMP;LT;" gives "&LT;"
    // and not "<". Replacing name by name over the whole text could decode twice.
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        for (const auto& [from, to] : names)
            if (text.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                done = true;
                break;
            }
        if (!done) out += text[i++];
    }
    return out;
}

// The server has two kinds of 404: a full page marked by the x-page header, and a bare "404 Not
// Found" text. The status alone would not tell them apart.
bool is404Page(const test::HttpReply& r) { return r.status == 404 && r.header("x-page") == "404"; }

// A commit dated `unixTime`, by `author` when given.
std::string commitAt(const test::FixtureRepo& w, const std::string& message, long long unixTime,
                     const std::string& author = "") {
    // Both dates are set alike, so it does not matter which of them a page reads. The "@" makes
    // git take the number as seconds since 1970 whatever its size.
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "@" + std::to_string(unixTime) + " +0000";
    if (!author.empty()) env["GIT_AUTHOR_NAME"] = author;
    // The commit takes the index as it stands, and "--allow-empty" lets through the commits that
    // change no file, such as those on the side branches.
    test::runCommand({"git", "-C", w.path(), "commit", "-q", "--allow-empty", "-m", message}, "", env);
    return w.head();
}

// An annotated tag made at `unixTime` (its tagger line's time).
void tagAt(const test::FixtureRepo& w, const std::string& name, const std::string& target, long long unixTime,
           const std::string& message) {
    // Git takes the tagger line from the committer's identity and date, so the author date has no
    // part here. The -0500 zone lets a test see that the page keeps the tagger's own zone.
    auto env = test::FixtureRepo::gitEnv();
    env["GIT_COMMITTER_DATE"] = "@" + std::to_string(unixTime) + " -0500";
    test::runCommand({"git", "-C", w.path(), "tag", "-a", "-m", message, name, target}, "", env);
}

// Midnight UTC on 2024-01-01. With kDay, k2024 + 20 * kDay is midnight UTC on 2024-01-21, which a
// tagger at -0500 writes as 2024-01-20 19:00.
constexpr long long k2024 = 1704067200;
constexpr long long kDay = 86400;

// A tag of each kind, names that need care, refs packed and loose.
const char* const kAwkwardTag = "x#1%41\xc3\xa9";

// A path beside the work repository: the fixture's other repositories are
// kept with it.
std::string sibling(const test::FixtureRepo& w, const std::string& name) {
    // The path must not end in a slash, or parent_path would give back the repository itself and
    // the sibling would land inside it. Nothing is created here.
    return std::filesystem::path(w.path()).parent_path().string() + "/" + name;
}

class RefsE2E : public test::OwnedServerSuite<RefsE2E> {
  protected:
    // The builder's local variables do not outlive it, so an id needed later is passed through the
    // fixture values, and the other repositories are opened again by path. The refs that name
    // missing objects are written only after serve, in the served repositories, so the fixtures
    // stay whole.
    static void SetUpTestSuite() {
        test::FixtureValues v;
        ASSERT_TRUE(makeCachedWork("RefsE2E", v, [](const test::FixtureRepo& w, test::FixtureValues& out) {
            w.write("a.txt", "0\n");
            const std::string first = commitAt(w, "first", k2024);
            out.set("first", first);
            w.write("a.txt", "1\n");
            commitAt(w, "second", k2024 + kDay);
            w.git({"branch", "old", first});
            w.git({"checkout", "-q", "-b", "feature/x"});
            commitAt(w, "on feature", k2024 + 3 * kDay);
            // Branched from feature/x. Both the name and the commit below hold characters that
            // HTML treats specially, to show that each column is escaped.
            w.git({"checkout", "-q", "-b", "<b>&"});
            commitAt(w, "fix <script>&\"x\"\n\nbody", k2024 + 5 * kDay, "Eve & \"Co\" <x>");
            w.git({"checkout", "-q", "-b", "future"});
            commitAt(w, "from the future", 4102444800);  // 2100
            // Back to main before the tip is made: HEAD is what the home page and the
            // "HEAD^{tree}" tags below go by.
            w.git({"checkout", "-q", "main"});
            w.write("a.txt", "2\n");
            const std::string tip = commitAt(w, "tip", k2024 + 10 * kDay);

            w.git({"tag", "light", first});
            tagAt(w, "ann", first, k2024 + 20 * kDay, "annotated <b>&amp;\n\nmore\n");
            // Three light tags on one commit share its date, so only the tie rule can order them.
            w.git({"tag", "rel/1.0", tip});
            w.git({"tag", "same-a", tip});
            w.git({"tag", "same-b", tip});
            // Each odd character tests the link: a bare "#" would end the path, a bare "%41" would
            // be read as "A", and the last letter is two bytes in UTF-8.
            w.git({"tag", kAwkwardTag, first});
            // A light tag on a tree has no date at all, while the annotated one below has its
            // tagger's date although it names the same tree.
            w.git({"tag", "tree-light", "HEAD^{tree}"});
            tagAt(w, "tree-ann", "HEAD^{tree}", k2024 + 2 * kDay, "of a tree");
            w.git({"tag", "blob-light", "HEAD:a.txt"});
            // An annotated tag without a tagger line: git itself never makes
            // one, so the object is written as it is.
            const std::string bare = "object " + first + "\ntype commit\ntag no-tagger\n\nold style\n";
            // Kept outside the work tree so that it never shows there as an untracked file. Once
            // the object is stored the file is no longer needed.
            test::writeFile(sibling(w, "no-tagger.txt"), bare);
            const std::string id = trimmed(
                w.git({"hash-object", "-t", "tag", "-w", "--literally", sibling(w, "no-tagger.txt")}));
            std::filesystem::remove(sibling(w, "no-tagger.txt"));
            w.git({"update-ref", "refs/tags/no-tagger", id});
            // Every ref made so far moves into packed-refs. The two tags made after it stay loose,
            // so the list has to merge both sources.
            w.git({"pack-refs", "--all"});
            tagAt(w, "a&b", tip, k2024 + 30 * kDay, "loose & annotated");
            w.git({"tag", "loose-light", first});

            // Home page fixtures: Markdown with raw HTML; a bare name beside
            // the Markdown one; only a folder named like a README.
            test::FixtureRepo md = test::FixtureRepo::init(sibling(w, "md"));
            md.write("README.md", "# Title <script>alert(1)</script>\n\n<div onclick=\"x\">raw</div>\n\n[a](javascript:x)\n");
            md.commit("readme");
            test::FixtureRepo both = test::FixtureRepo::init(sibling(w, "both"));
            both.write("README.md", "# markdown\n");
            both.write("ReadMe", "plain <b>&\n");
            both.commit("two readmes");
            test::FixtureRepo none = test::FixtureRepo::init(sibling(w, "none"));
            // The file inside is needed because git records no empty folder. The .rst file beside
            // it has an extension the page does not support.
            none.write("readme/inner.txt", "x\n");
            none.write("readme.rst", "x\n");
            none.commit("no readme");

            // A long first-parent history with a merge, and branches of
            // several ages, one ahead of the clock.
            test::FixtureRepo l = test::FixtureRepo::init(sibling(w, "long"));
            // Main's first-parent line has 70 + 60 commits and the merge, 131 in all. The side
            // commit is reachable only through the merge's other parent, so a first-parent log
            // must leave it out.
            test::HistoryStream h;
            for (int i = 0; i < 70; ++i) h.commit("main", "change " + std::to_string(i), k2024 + 60 * i);
            const int side = h.commit("side", "side only", k2024 + 60 * 70, {}, 70);
            for (int i = 70; i < 130; ++i) h.commit("main", "change " + std::to_string(i), k2024 + 60 * i);
            const int merge = h.commit("main", "merge side", k2024 + 60 * 130, {}, 0, side);
            h.commit("ahead", "ahead", 4102444800, {}, merge);
            // The history has to be written before the branches below, whose "main~10" and
            // "main~100" count back along it.
            h.run(l);
            l.git({"branch", "b10", "main~10"});
            l.git({"branch", "b/100", "main~100"});
            // Packs the branches made so far, while "loose50" stays loose, so this repository too
            // has refs of both kinds.
            l.git({"pack-refs", "--all"});
            l.git({"branch", "loose50", "main~50"});
        }));
        first_ = v.get("first");
        const test::FixtureRepo& w = *work_;
        const test::FixtureRepo l(sibling(w, "long")), md(sibling(w, "md")), both(sibling(w, "both")),
            none(sibling(w, "none"));

        // "empty" and "quiet" differ only in their second access level, and only the first one's
        // home page prints push commands. "closed" serves the same source as "open", so its
        // refusals come from the access level and not from its content.
        serve({{"open", w.path() + "/.git", AccessLevel::Public, AccessLevel::Off, "the <open> one"},
               {"ghost", w.path() + "/.git"},
               {"long", l.path() + "/.git"},
               {"md", md.path() + "/.git"},
               {"both", both.path() + "/.git"},
               {"none", none.path() + "/.git"},
               {"empty", "", AccessLevel::Public, AccessLevel::Public},
               {"quiet", "", AccessLevel::Public, AccessLevel::Off},
               {"broken", md.path() + "/.git"},
               {"closed", w.path() + "/.git", AccessLevel::Private}});
        // A tag whose object the repository does not hold; a branch and,
        // in another repository, HEAD naming commits it does not hold.
        test::writeFile(server_->gitDir("ghost") + "/refs/tags/ghost", std::string(40, 'e') + "\n");
        // Forty equal hex digits are a well-formed id that no object here has, so the ref itself
        // parses and only the lookup fails.
        test::writeFile(server_->gitDir("ghost") + "/refs/heads/gone", std::string(40, 'd') + "\n");
        // Overwrites the branch that HEAD names. A loose ref file goes before a packed one, so
        // this id counts wherever main was stored.
        test::writeFile(server_->gitDir("broken") + "/refs/heads/main", std::string(40, 'c') + "\n");
    }
    // Asks the served repository itself, so what git says and what the page shows come from the
    // same refs.
    std::string git(const std::vector<std::string>& args) const { return server_->git("open", args); }

    static inline std::string first_;
};

// One table row: the id in the link to the log, the branch name as a reader sees it, and the id in
// the link to the commit. The two ids are read apart so that a test can compare them.
struct BranchRow {
    std::string from, name, commit;
};

// A row that does not fit the pattern is skipped without notice, so callers have to compare the
// result with the full set they expect. "[^<]*" can take the whole name because the page escapes
// "<".
std::vector<BranchRow> branchRows(const std::string& page) {
    static const std::regex row(
        R"re(<tr><td><a class="usa-link" href="\.\./log/\?from=([0-9a-f]{40})">([^<]*)</a></td><td class="descrow"><a class="usa-link" href="\.\./commit/([0-9a-f]{40})">)re");
    std::vector<BranchRow> rows;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        rows.push_back({(*it)[1], unescapeHtml((*it)[2]), (*it)[3]});
    return rows;
}

TEST_F(RefsE2E, BranchesAreGitsBranchesLinkedToTheirLog) {
    test::HttpReply r = test::httpGet(port(), "/open/heads/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), "heads");
    EXPECT_EQ(r.header("content-type"), "text/html");
    // Each line is a name, a space and 40 hex digits, so the name is all but the last 41
    // characters: "old" gives a line of 44 and keeps 3. Git allows no space in a ref name.
    std::map<std::string, std::string> want;
    for (const std::string& line :
         lines(git({"for-each-ref", "--format=%(refname:lstrip=2) %(objectname)", "refs/heads"})))
        want[line.substr(0, line.size() - 41)] = line.substr(line.size() - 40);
    std::map<std::string, std::string> got;
    for (const BranchRow& row : branchRows(r.body)) {
        EXPECT_EQ(row.from, row.commit);
        // emplace reports false for a name already present, so a branch listed twice fails here
        // instead of vanishing into the map.
        EXPECT_TRUE(got.emplace(row.name, row.from).second) << row.name;
        // The log from each branch starts at its commit.
        test::HttpReply log = test::httpGet(port(), "/open/log/?from=" + row.from);
        EXPECT_EQ(log.status, 200) << row.name;
    }
    EXPECT_EQ(got, want);
    // main, old, feature/x, "<b>&" and future. The fixed count keeps the comparison above from
    // passing on two empty maps.
    EXPECT_EQ(want.size(), 5u);
    EXPECT_NE(r.body.find("data-column=\"3\""), std::string::npos);
    // Names, messages and authors are escaped, in text and attributes.
    EXPECT_NE(r.body.find(">&LT;b&GT;&AMP;</a>"), std::string::npos);
    // The link text ends with the subject line; the body of the message is not shown.
    EXPECT_NE(r.body.find(">fix &LT;script&GT;&AMP;&QUOT;x&QUOT;</a>"), std::string::npos);
    // (git drops the "<" and ">" of a name itself.)
    EXPECT_NE(r.body.find("<span>Eve &AMP; &QUOT;Co&QUOT; x</span>"), std::string::npos);
    // Searches for the commit's own text with its "&", so that a script tag of the page itself
    // would not count.
    EXPECT_EQ(r.body.find("<script>&"), std::string::npos);
    // The future branch's age is negative; the others positive.
    EXPECT_NE(r.body.find("data-int=\"-"), std::string::npos);
}

// href is what a browser would request, still percent-encoded; label is the tag's plain name.
struct TagLink {
    std::string href, label;
};

// A "%" without two hex digits after it is kept as it is. Decoding runs once, so "%2541" gives
// "%41" and not "A", which the awkward tag depends on.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound leaves room for both digits: in "%41" at index 0, 2 is below 3. The casts
        // matter because isxdigit is undefined for a negative char, which a UTF-8 byte can be.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // The loop's own step adds the third character.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each row's link, and the label a browser reads from it (the text is
// escaped with named characters; the address is the label encoded).
std::vector<TagLink> tagLinks(const std::string& page) {
    // The pattern ends with the close of the row, so it takes only a link that stands in the last
    // cell.
    static const std::regex row(R"re(<td><a class="usa-link" href="(/[^/"]*/tags/)([^"]*)">[^<]*</a></td></tr>)re");
    std::vector<TagLink> out;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) {
        // HTML is unescaped first and percent signs second, as a browser does it. In the other
        // order "%26LT;" would turn into "&LT;" and then wrongly into "<".
        const std::string tail = unescapeHtml((*it)[2]);
        out.push_back({unescapeHtml((*it)[1]) + tail, percentDecoded(tail)});
    }
    return out;
}

TEST_F(RefsE2E, TagsNewestFirstEachReachable) {
    test::HttpReply r = test::httpGet(port(), "/open/tags/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.header("x-page"), "tags");
    const std::vector<TagLink> links = tagLinks(r.body);

    // What git says of each tag: its time and the type of what it names.
    struct Want {
        // A time of 0 stands for a tag that git gives no date. The id is that of the object the
        // ref names directly: the tag object for an annotated tag, the commit for a light one.
        long long time;
        std::string type, id;
    };
    std::map<std::string, Want> want;
    for (const std::string& line : lines(git(
             {"for-each-ref", "--format=%(objecttype) %(objectname) %(creatordate:unix)|%(refname:lstrip=2)",
              "refs/tags"}))) {
        // The first bar ends the fixed fields, which hold none themselves, so a bar in a tag's
        // name would stay part of the name.
        const size_t bar = line.find('|');
        const std::string head = line.substr(0, bar);
        const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        const std::string date = head.substr(sp2 + 1);
        // Git prints nothing as the date of a light tag on a tree or blob, or of a tag without a
        // tagger, and stoll throws on empty text.
        want[line.substr(bar + 1)] = {date.empty() ? 0 : std::stoll(date), head.substr(0, sp1),
                                      head.substr(sp1 + 1, sp2 - sp1 - 1)};
    }
    std::set<std::string> gitTags;
    for (const std::string& t : lines(git({"tag", "-l"}))) gitTags.insert(t);
    std::set<std::string> labels;
    for (const TagLink& l : links) labels.insert(l.label);
    EXPECT_EQ(labels, gitTags);
    // The sets hide a tag listed twice; the count of links does not.
    EXPECT_EQ(links.size(), gitTags.size());

    // Larger than any date here, so the first tag always passes the comparison.
    long long last = 1LL << 62;
    for (const TagLink& l : links) {
        SCOPED_TRACE(l.label);
        // Must stop the test, since operator[] below would quietly add an empty entry for an
        // unknown label.
        ASSERT_TRUE(want.count(l.label));
        const Want& w = want[l.label];
        EXPECT_LE(w.time, last);
        last = w.time;
        // The link is the encoded label under the tag route.
        EXPECT_EQ(l.href, "/open/tags/" + test::percentEncodePath(l.label));
        // The type decides the answer: an annotated tag has its own page even when it names a
        // tree, a light tag on a commit redirects to that commit, and a light tag on a tree or
        // blob gets the 404 page.
        test::HttpReply page = test::httpGet(port(), l.href);
        if (w.type == "tag") {
            EXPECT_EQ(page.status, 200) << page.head;
            EXPECT_EQ(page.header("x-page"), "tags");
            EXPECT_NE(page.body.find("<body id=\"page-tag\""), std::string::npos);
        } else if (w.type == "commit") {
            EXPECT_EQ(page.status, 303);
            EXPECT_EQ(page.header("location"), "/open/commit/" + w.id);
        } else {
            EXPECT_TRUE(is404Page(page)) << page.head;
        }
    }
    // Tags of one time keep the readers' order (packed-refs, by name).
    auto at = [&](const std::string& label) {
        // Returns a position in the page's list, so comparing two results compares which tag comes
        // first. The labels were already matched against git's, so each one is found.
        return std::find_if(links.begin(), links.end(), [&](const TagLink& l) { return l.label == label; });
    };
    EXPECT_LT(at("same-a"), at("same-b"));
    EXPECT_LT(at("rel/1.0"), at("same-a"));
    // Undated tags end the list.
    EXPECT_EQ(want[links.back().label].time, 0);
    EXPECT_NE(r.body.find(">a&AMP;b</a>"), std::string::npos);
}

TEST_F(RefsE2E, OneAnnotatedTag) {
    const std::string ann = test::httpGet(port(), "/open/tags/ann").body;
    // Cut down to the table body, so that text elsewhere on the page cannot satisfy the searches
    // or upset the order checks below.
    const std::string rows = ann.substr(ann.find("<tbody>"), ann.find("</tbody>") - ann.find("<tbody>"));
    EXPECT_NE(rows.find("<tr><td>object</td><td><pre>commit " + first_ + "</pre></td></tr>"), std::string::npos)
        << rows;
    // The tag was made at midnight UTC on 2024-01-21 in zone -0500. The page shows the tagger's
    // local time, five hours earlier, with the offset beside it.
    EXPECT_NE(rows.find("<span>Ada Lovelace &LT;ada@example.org&GT; 2024-01-20 19:00:00-05:00</span>"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<td class=\"id\"><a class=\"usa-link\" href=\"/open/commit/" + first_ + "\">"),
              std::string::npos);
    // The archive is fetched by commit id, while the name shown is made of the repository and the
    // tag.
    EXPECT_NE(rows.find("href=\"/open/commit/" + first_ + ".tar.gz\">open-ann.tar.gz</a>"), std::string::npos);
    EXPECT_LT(rows.find(">object<"), rows.find(">tagger<"));
    EXPECT_LT(rows.find(">tagger<"), rows.find(">commit<"));
    EXPECT_LT(rows.find(">commit<"), rows.find(">download<"));
    EXPECT_NE(ann.find("<title>Tag ann | open | "), std::string::npos);
    // The message itself contains "&amp;", and it is escaped again rather than taken as HTML: "&"
    // becomes "&AMP;" and ";" becomes "&semi;". The blank line is kept and the final newline
    // dropped.
    EXPECT_NE(ann.find("<section><code>annotated &LT;b&GT;&AMP;amp&semi;\n\nmore</code></section>"), std::string::npos);

    // A tag of a tree: its object and tagger only.
    const std::string tree = test::httpGet(port(), "/open/tags/tree-ann").body;
    // "main^{tree}" is the tree that was tagged, because HEAD was at main's tip when the tag was
    // made.
    EXPECT_NE(tree.find("<pre>tree " + trimmed(git({"rev-parse", "main^{tree}"})) + "</pre>"), std::string::npos);
    EXPECT_NE(tree.find(">tagger<"), std::string::npos);
    EXPECT_EQ(tree.find(">commit<"), std::string::npos);
    EXPECT_EQ(tree.find(">download<"), std::string::npos);
    // No tagger line: no tagger row.
    const std::string old = test::httpGet(port(), "/open/tags/no-tagger").body;
    EXPECT_NE(old.find(">commit<"), std::string::npos);
    EXPECT_EQ(old.find(">tagger<"), std::string::npos);
}

TEST_F(RefsE2E, AnswersOfTheTagAndBranchRoutes) {
    const std::string tip = trimmed(git({"rev-parse", "main"}));
    // The status and the text together choose what is compared. Note that "404" means the full
    // page with its x-page header, while "404 Not Found\n\n" is the body of the bare answer. A
    // slash in a tag name works both raw and as "%2F", but one more slash at the end makes it
    // another name.
    struct Case {
        std::string target;
        int status;
        std::string page;  // x-page, the location, or the body
    } cases[] = {
        {"/open/tags", 303, "/open/tags/"},
        {"/open/tags/?x", 404, "404 Not Found\n\n"},
        {"/open/tags//x", 404, "404 Not Found\n\n"},
        {"/open/tags/rel/1.0", 303, "/open/commit/" + tip},
        {"/open/tags/rel%2F1.0", 303, "/open/commit/" + tip},
        {"/open/tags/rel/1.0/", 404, "404"},
        {"/open/tags/a%26b", 200, "tags"},
        {"/open/tags/a&b", 200, "tags"},
        {"/open/tags/" + test::percentEncodePath(kAwkwardTag), 303, "/open/commit/" + first_},
        {"/open/tags/nothing", 404, "404"},
        {"/open/tags/tree-light", 404, "404"},
        {"/open/tags/blob-light", 404, "404"},
        {"/open/heads", 303, "/open/heads/"},
        {"/open/heads/?x", 404, "404 Not Found\n\n"},
        {"/open/heads/x", 303, "/open/heads/x/"},
        {"/open/heads/x/", 404, "404 Not Found\n\n"},
        {"/empty/heads/", 404, "404"},
        {"/empty/tags/", 404, "404"},
        {"/closed/heads/", 403, "403 Forbidden\naccess denied\n"},
        {"/closed/tags/ann", 403, "403 Forbidden\naccess denied\n"},
        {"/closed/", 404, "404 Not Found\n\n"},
        {"/ghost/tags/ghost", 404, "404"},
        // A branch of a missing commit costs its row; a HEAD of one is an
        // error answer, and the server goes on.
        {"/ghost/heads/", 200, "heads"},
        {"/broken/", 500, ""},
        {"/broken/heads/", 200, "heads"},
        {"/open/heads/", 200, "heads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::HttpReply r = test::httpGet(port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        // A redirect is judged by its location, a page by its x-page header, and the rest by the
        // exact body. For a 500 only the status counts.
        if (c.status == 303) {
            EXPECT_EQ(r.header("location"), c.page);
        } else if (c.page == "404" || c.page == "tags" || c.page == "heads") {
            EXPECT_EQ(r.header("x-page"), c.page);
        } else if (c.status != 500) {
            EXPECT_EQ(r.body, c.page);
        }
    }
}

TEST_F(RefsE2E, ATagOfAMissingObjectIsLeftOffTheList) {
    test::HttpReply r = test::httpGet(port(), "/ghost/tags/");
    ASSERT_EQ(r.status, 200);
    std::set<std::string> labels;
    for (const TagLink& l : tagLinks(r.body)) labels.insert(l.label);
    EXPECT_EQ(labels.count("ghost"), 0u);
    // The other tags must still be listed: one missing object costs only its own row.
    EXPECT_EQ(labels.count("ann"), 1u);
    // Waits for the line, up to ten seconds, since the reply can reach the test before the log
    // does.
    EXPECT_TRUE(server_->server().waitForLog("leaving out 'ghost'", std::chrono::seconds(10)));
}

TEST_F(RefsE2E, HomePages) {
    test::HttpReply md = test::httpGet(port(), "/md/");
    ASSERT_EQ(md.status, 200);
    EXPECT_EQ(md.header("x-page"), "repository");
    // "hx-disable" stops htmx from acting on attributes inside the README, which is content from
    // the repository.
    EXPECT_NE(md.body.find("<div id=\"readme\" hx-disable=\"\"><div class=\"markdown\"><h1>Title"), std::string::npos)
        << md.body;
    // The fixture's own words are searched for, not a bare script tag, which the page's layout
    // could hold. The three checks cover a raw element, an event attribute and a link scheme.
    EXPECT_EQ(md.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(md.body.find("onclick"), std::string::npos);
    EXPECT_EQ(md.body.find("javascript:"), std::string::npos);

    const std::string both = test::httpGet(port(), "/both/").body;
    EXPECT_NE(both.find("<div id=\"readme\" hx-disable=\"\"><pre>plain &LT;b&GT;&AMP;\n</pre></div>"),
              std::string::npos)
        << both;
    // Shows that the Markdown file is not rendered as well, next to the plain one.
    EXPECT_EQ(both.find("class=\"markdown\""), std::string::npos);

    const std::string none = test::httpGet(port(), "/none/").body;
    EXPECT_NE(none.find("<div id=\"readme\" hx-disable=\"\"><p>Huh that's odd, no supported README found.</p></div>"),
              std::string::npos);

    const std::string open = test::httpGet(port(), "/open/").body;
    // The repository's description goes into the title, so it has to be escaped there too.
    EXPECT_NE(open.find("<title>open: the &LT;open&GT; one | "), std::string::npos);

    test::HttpReply empty = test::httpGet(port(), "/empty/");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("x-page"), "repository");
    EXPECT_NE(empty.body.find("<p>Looks like this repository is empty.</p>"), std::string::npos);
    // Without forwarding headers the address is built from plain http and the host of the request.
    EXPECT_NE(empty.body.find("<pre><code>git remote add origin http://localhost/empty.git\ngit push -u origin HEAD</code>"),
              std::string::npos)
        << empty.body;
    EXPECT_NE(empty.body.find("echo '# empty' &GT;&GT; README.md\ngit init\n"), std::string::npos);
    EXPECT_NE(empty.body.find("<h3>&hellip;or create a new repository on the command line</h3>"),
              std::string::npos);
    // Behind a proxy the forwarded scheme and host replace the server's own, so the printed
    // command works from outside.
    test::HttpReply forwarded =
        test::httpGet(port(), "/empty/", "x-forwarded-proto: https\r\nx-forwarded-host: ex.test\r\n");
    EXPECT_NE(forwarded.body.find("git remote add origin https://ex.test/empty.git"), std::string::npos);
    // Only the lower-case "https" is accepted as a scheme. "HTTPS" falls back to http, while the
    // forwarded host is still used, and it is escaped because it comes from the request.
    test::HttpReply upper =
        test::httpGet(port(), "/empty/", "x-forwarded-proto: HTTPS\r\nx-forwarded-host: <ex>\r\n");
    EXPECT_NE(upper.body.find("git remote add origin http://&LT;ex&GT;/empty.git"), std::string::npos);

    const std::string quiet = test::httpGet(port(), "/quiet/").body;
    EXPECT_NE(quiet.find("<p>Looks like this repository is empty.</p>"), std::string::npos);
    // The page still says that the repository is empty, but offers no commands.
    EXPECT_EQ(quiet.find("git remote add"), std::string::npos);
}

// The empty repository's two command blocks, run as the page prints them
// (the server's address swapped for a local bare repository) by a
// newcomer's git: no configuration but the branch name git init gives,
// identity from the environment. Each must push the branch under its own
// name and leave it tracking the pushed branch, on a branch named main and
// on one named master.
TEST_F(RefsE2E, TheEmptyRepositorysCommandsPushAsPrinted) {
    test::HttpReply empty = test::httpGet(port(), "/empty/");
    ASSERT_EQ(empty.status, 200);
    std::vector<std::string> blocks;
    // "[\s\S]" is used because "." does not match a newline in this regex grammar. The lazy "*?"
    // stops at the first closing tag, so two blocks are not read as one.
    static const std::regex pre(R"re(<pre><code>([\s\S]*?)</code></pre>)re");
    for (std::sregex_iterator it(empty.body.begin(), empty.body.end(), pre), end; it != end; ++it)
        blocks.push_back(unescapeHtml((*it)[1]));
    // The loop below relies on both the number and the order: block 0 expects a repository that
    // exists, block 1 makes its own.
    ASSERT_EQ(blocks.size(), 2u) << empty.body;
    const std::string url = "http://localhost/empty.git";

    for (size_t b = 0; b < blocks.size(); ++b)
        for (const std::string branch : {"main", "master"}) {
            SCOPED_TRACE("block " + std::to_string(b) + " on " + branch + ":\n" + blocks[b]);
            test::TempDir dir;
            const std::string home = dir.sub("home"), remote = dir.sub("remote.git"), local = dir.sub("local");
            std::filesystem::create_directories(home);
            test::FixtureRepo::init(remote, true);
            std::string script = blocks[b];
            const size_t at = script.find(url);
            ASSERT_NE(at, std::string::npos);
            // The address has to occur exactly once. A second one would stay in the script after
            // the replacement and send git to the real address.
            ASSERT_EQ(script.find(url, at + 1), std::string::npos);
            script.replace(at, url.size(), remote);

            // Git's defaults: no system, global or user file (HOME is empty);
            // only the name of the first branch is given, as a newcomer's
            // git gives one or the other.
            std::map<std::string, std::string> env = {
                {"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_CONFIG_GLOBAL", home + "/.gitconfig"},
                {"GIT_CONFIG_COUNT", "1"},
                {"GIT_CONFIG_KEY_0", "init.defaultBranch"},
                {"GIT_CONFIG_VALUE_0", branch},
                {"GIT_AUTHOR_NAME", "New Comer"},
                {"GIT_AUTHOR_EMAIL", "new@example.org"},
                {"GIT_COMMITTER_NAME", "New Comer"},
                {"GIT_COMMITTER_EMAIL", "new@example.org"},
                {"GIT_TERMINAL_PROMPT", "0"},
            };
            if (b == 0) {
                // An existing repository: the newcomer's branch with a commit.
                test::FixtureRepo existing = test::FixtureRepo::init(local, false, branch);
                existing.write("a.txt", "a\n");
                existing.commit("first");
            } else {
                // Only the folder is made, since this block runs "git init" itself.
                std::filesystem::create_directories(local);
            }
            // With "-e" the shell stops at the first command that fails. Without it the status
            // would be that of the last command alone, and an earlier failure could pass unseen.
            test::CommandResult run = test::runCommand({"sh", "-e", "-c", script}, local, env, false);
            ASSERT_EQ(run.status, 0) << run.out << run.err;

            // Uses the same environment as the script, so the settings of whoever runs the tests
            // cannot change the answers.
            auto git = [&](const std::string& in, std::vector<std::string> args) {
                args.insert(args.begin(), {"git", "-C", in});
                return trimmed(test::runCommand(args, "", env).out);
            };
            EXPECT_EQ(git(local, {"symbolic-ref", "--short", "HEAD"}), branch);
            // The listing must equal this one line, so it also shows that nothing else was pushed.
            EXPECT_EQ(git(remote, {"for-each-ref", "--format=%(refname) %(objectname)"}),
                      "refs/heads/" + branch + " " + git(local, {"rev-parse", "HEAD"}));
            // Git fails to resolve "@{upstream}" when no tracking is set, so this covers the
            // tracking and its name at once.
            EXPECT_EQ(git(local, {"rev-parse", "--abbrev-ref", branch + "@{upstream}"}), "origin/" + branch);
        }
}

TEST_F(RefsE2E, PagesPassTheHtmlChecker) {
    const std::vector<std::string> paths = {"/open/", "/md/", "/empty/", "/open/heads/", "/open/tags/",
                                            "/open/tags/ann", "/open/tags/tree-ann", "/open/log/"};
    std::vector<std::string> files;
    // A fatal failure inside a helper returns only from the helper. The macro makes it end this
    // test too, before an incomplete list of files is checked.
    ASSERT_NO_FATAL_FAILURE(test::savePages(port(), paths, dir_->path(), files));
    const test::NuResult nu = test::nuCheck(files);
    ASSERT_TRUE(nu.ran) << "scripts/setup installs Java and the npm test tools";
    // The log's obsolete "center" and its empty next-page row are the
    // page's own design.
    std::string left;
    // The checker prints curly quotes, given here as UTF-8 bytes. The literal is split before
    // "center" because a hex escape takes in every hex digit that follows, and "c" and "e" are
    // such digits.
    for (const std::string& line : lines(nu.avoidable))
        if (line.find("\xe2\x80\x9c" "center\xe2\x80\x9d") == std::string::npos &&
            line.find("has no cells beginning on it") == std::string::npos)
            left += line + "\n";
    // Comparing with an empty string makes a failure print the messages that remain.
    EXPECT_EQ(left, "");
}

// Headless Chromium: the log scrolled to its end, back to the top and to
// the end again holds every first-parent commit once; the branches table
// ends up sorted by age; no page logs an error.
TEST_F(RefsE2E, InTheBrowser) {
    // A missing browser fails the test rather than skipping it, so the gap is noticed.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is a test package";
    ASSERT_TRUE(std::filesystem::exists(std::string(MK_SOURCE_DIR) + "/node_modules/playwright-core"))
        << "scripts/setup installs the npm test tools";
    // A history of three pages and more on the long branch.
    const std::string base = "http://127.0.0.1:" + std::to_string(port());
    // The script gets the server's address first and the page paths after it. It reports through
    // its exit status and through the lines on standard output read below.
    test::CommandResult run = test::runCommand(
        {"node", std::string(MK_SOURCE_DIR) + "/pages/test/refs_browser.mjs", base, "/long/log/", "/long/heads/",
         "/open/", "/open/tags/", "/open/tags/ann", "/md/", "/empty/"},
        "", {}, false);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Git's own first-parent walk, newest first, is what the scrolled log has to match.
    const std::vector<std::string> expected = lines(server_->git("long", {"rev-list", "--first-parent", "HEAD"}));
    // Guards the fixture: the history has 131 such commits, and a much shorter one would not make
    // the log load further pages.
    ASSERT_GT(expected.size(), 120u);
    std::string want;
    for (const std::string& id : expected) want += id + " ";
    // Each id is followed by a space, the last one too, and the newline ends the line. A missing,
    // repeated or misplaced commit therefore breaks the match.
    EXPECT_NE(run.out.find("log " + want + "\n"), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_NE(run.out.find("sorted ok"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace mk
