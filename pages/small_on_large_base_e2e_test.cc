// Small tags each stored as a delta on one large tag, as a pusher can send
// them: the tags page and the log read each small tag's header at the cost
// of the one base, built once a view, and a small tag's page shows it as
// git does; with the base past what the server reads whole, the lists
// still answer, cheaply, and the small tag's page refuses it once, with a
// warning that names the base.
//
// git's own pack-objects never stores an object as a delta on one 32 times
// its size, and fast-import deltas only a blob or tree on its previous
// version: the pack is written here, byte by byte, and git's index-pack
// takes it (checking every object) and verify-pack says what it holds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pages/test/held_run.h"
#include "pages/test/owned_server.h"
#include "pages/test/parked.h"
#include "pages/test/peak_memory.h"
#include "support/costly.h"
#include "support/digest.h"
#include "support/encode.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::count;

constexpr int kSmall = 150;
// The small tags on each large one where a view needs two large ones.
constexpr int kFew = 10;
// The large tag's message: some MB, as a push of a large tag would be.
constexpr size_t kMessageBytes = size_t(6) << 20;
// What the second server reads whole: far below the large tag.
constexpr size_t kLowBound = size_t(1) << 20;

std::string objectId(const std::string& type, const std::string& content) {
    const std::string whole = type + " " + std::to_string(content.size()) + '\0' + content;
    Result<Sha1Digest> id = sha1(whole);
    EXPECT_TRUE(id.ok());
    return id ? hexLower(*id) : std::string();
}

std::string deflated(const std::string& bytes) {
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                        bytes.size(), 1),
              Z_OK);
    out.resize(size);
    return out;
}

// A pack entry's header: its type and size, seven bits a byte after the
// first four.
std::string entryHeader(int type, uint64_t size) {
    std::string out(1, static_cast<char>(type << 4 | (size & 15)));
    size >>= 4;
    while (size != 0) {
        out.back() = static_cast<char>(out.back() | 0x80);
        out += static_cast<char>(size & 0x7f);
        size >>= 7;
    }
    return out;
}

std::string deltaSize(uint64_t size) {
    std::string out;
    do {
        out += static_cast<char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0));
        size >>= 7;
    } while (size != 0);
    return out;
}

// The distance back to an ofs_delta's base, as git writes it.
std::string ofsDistance(uint64_t distance) {
    std::string out(1, static_cast<char>(distance & 0x7f));
    while (distance >>= 7) {
        --distance;
        out.insert(out.begin(), static_cast<char>(0x80 | (distance & 0x7f)));
    }
    return out;
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string tagText(const std::string& commit, const std::string& name, long long when) {
    return "object " + commit + "\ntype commit\ntag " + name + "\ntagger T <t@example.org> " + std::to_string(when) +
           " +0000\n\n";
}

// A large tag and the small tags on it.
struct Group {
    std::string name;                // the large tag's name
    std::string prefix;              // the small tags are <prefix><i>
    int n = 0;                       // how many
    std::string big;                 // the large tag's id
    std::vector<std::string> small;  // the small tags' ids, <prefix>0 first
    std::string tail;                // what each small tag copies of it: its last 100 bytes
    size_t messageBytes = kMessageBytes;  // the large tag's message
};

struct Fixture {
    std::vector<Group> groups;
    std::string idx;  // the pack's index
};

// For each group, one large tag and `n` small ones, each an ofs_delta that
// inserts its own header and copies the large one's last 100 bytes, into
// `repo`'s store as one pack, and the refs refs/tags/<name> and
// refs/tags/<prefix><i> as loose refs without peeled lines (as a push
// leaves them).
Fixture writeTags(const test::FixtureRepo& repo, const std::string& commit, std::vector<Group> groups) {
    Fixture f;
    std::mt19937 random(79);
    size_t entries = 0;
    for (const Group& g : groups) entries += 1 + size_t(g.n);
    std::string pack = "PACK" + be32(2) + be32(static_cast<uint32_t>(entries));
    std::string refs;
    for (Group& g : groups) {
        std::string message;
        message.reserve(g.messageBytes);
        while (message.size() < g.messageBytes) {
            for (int i = 0; i < 79; ++i) message += static_cast<char>('a' + random() % 26);
            message += '\n';
        }
        const std::string large = tagText(commit, g.name, 1700000000) + message;
        g.big = objectId("tag", large);
        g.tail = large.substr(large.size() - 100);

        const uint64_t bigAt = pack.size();
        pack += entryHeader(4, large.size()) + deflated(large);
        refs += "create refs/tags/" + g.name + " " + g.big + "\n";
        for (int i = 0; i < g.n; ++i) {
            const std::string name = g.prefix + std::to_string(i);
            const std::string head = tagText(commit, name, 1700000001 + i);
            g.small.push_back(objectId("tag", head + g.tail));
            std::string delta = deltaSize(large.size()) + deltaSize(head.size() + 100);
            delta += static_cast<char>(head.size());  // an insert of the header (under 128 bytes)
            delta += head;
            // A copy of 100 bytes from the offset of the tail: four offset
            // bytes, one size byte.
            const uint64_t from = large.size() - 100;
            delta += static_cast<char>(0x80 | 0x0f | 0x10);
            for (int b = 0; b < 4; ++b) delta += static_cast<char>(from >> (8 * b));
            delta += static_cast<char>(100);
            const uint64_t at = pack.size();
            pack += entryHeader(6, delta.size()) + ofsDistance(at - bigAt) + deflated(delta);
            refs += "create refs/tags/" + name + " " + g.small.back() + "\n";
        }
    }
    Result<Sha1Digest> sum = sha1(pack);
    EXPECT_TRUE(sum.ok());
    pack.append(reinterpret_cast<const char*>(sum->data()), 20);
    const std::string file = repo.path() + "/.git/objects/pack/pack-" + hexLower(*sum) + ".pack";
    test::writeFile(file, pack);
    repo.git({"index-pack", file});
    f.idx = file.substr(0, file.size() - 5) + ".idx";
    const std::string refsFile = repo.path() + "/../refs.txt";
    test::writeFile(refsFile, refs);
    test::runCommand({"sh", "-c", "exec git update-ref --stdin <\"$0\"", refsFile}, repo.path(),
                     test::FixtureRepo::gitEnv());
    f.groups = std::move(groups);
    return f;
}

class SmallOnLargeBaseE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        work_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("work")));
        test::HistoryStream h;
        h.commit("main", "root", 1700000000, {{"a.txt", "a\n"}});
        h.run(*work_);
        const std::string commit = test::trimmed(work_->git({"rev-parse", "main"}));
        fixture_ = new Fixture(writeTags(*work_, commit, {Group{"big", "s", kSmall}}));
        // Two large tags, a few small ones on each.
        bases_ = new test::FixtureRepo(test::FixtureRepo::init(dir_->sub("bases")));
        h.run(*bases_);
        const std::string basesCommit = test::trimmed(bases_->git({"rev-parse", "main"}));
        basesFixture_ =
            new Fixture(writeTags(*bases_, basesCommit, {Group{"big", "s", kFew}, Group{"huge", "t", kFew}}));
        const std::vector<test::OwnedRepoSpec> repos = {{"tags", work_->path() + "/.git"}};
        wideDir_ = new test::TempDir();
        std::vector<test::OwnedRepoSpec> wide = repos;
        wide.push_back({"bases", bases_->path() + "/.git"});
        wide_ = new test::OwnedServer(*wideDir_, wide);
        test::OwnedServerOptions low;
        low.env = {{"MK_WHOLE_OBJECT_BOUND", std::to_string(kLowBound)}};
        lowDir_ = new test::TempDir();
        low_ = new test::OwnedServer(*lowDir_, repos, low);
    }
    static void TearDownTestSuite() {
        delete low_;
        delete wide_;
        delete lowDir_;
        delete wideDir_;
        delete basesFixture_;
        delete bases_;
        delete fixture_;
        delete work_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_NE(wide_->port(), 0u);
        ASSERT_NE(low_->port(), 0u);
    }

    // The server's own CPU ticks over `views` views of `path`, each of which
    // must answer `status`.
    static long ticksOf(test::OwnedServer& server, const std::string& path, int views, int status = 200) {
        const pid_t pid = server.server().pid();
        const long before = long(test::processTicks(pid).own);
        for (int i = 0; i < views; ++i) {
            const test::HttpReply r = test::httpGet(server.port(), path);
            EXPECT_EQ(r.status, status) << path << "\n" << r.head << r.body.substr(0, 300);
        }
        return long(test::processTicks(pid).own) - before;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline Fixture* fixture_ = nullptr;
    static inline test::FixtureRepo* bases_ = nullptr;
    static inline Fixture* basesFixture_ = nullptr;
    // The small tags on the large one of "tags".
    static const Group& tags() { return fixture_->groups[0]; }
    static inline test::TempDir* wideDir_ = nullptr;
    static inline test::TempDir* lowDir_ = nullptr;
    static inline test::OwnedServer* wide_ = nullptr;
    static inline test::OwnedServer* low_ = nullptr;
};

// The pack is what the test means: git takes it, and every small tag is a
// delta on the large one itself, not on another small one.
TEST_F(SmallOnLargeBaseE2E, GitTakesThePackAndEverySmallTagIsADeltaOnTheLargeOne) {
    const std::string listing = work_->git({"verify-pack", "-v", fixture_->idx});
    for (const std::string& id : tags().small)
        EXPECT_EQ(count(listing, "\n" + id + " tag "), 1u) << id;
    EXPECT_EQ(count(listing, " 1 " + tags().big + "\n"), size_t(kSmall)) << listing.substr(0, 2000);
    EXPECT_NE(listing.find("chain length = 1: " + std::to_string(kSmall) + " objects"), std::string::npos);
    // What git reads of one: its header and the large tag's last bytes.
    const std::string shown = work_->git({"cat-file", "tag", "s7"});
    EXPECT_EQ(shown.substr(shown.size() - 100), tags().tail);
}

// The lists read each small tag's header from the large tag's bytes, built
// once a view: a view costs what reading the large tag once does (its own
// page, the yardstick), not that 150 times. The ratio holds under the
// sanitizers too: both sides are mostly zlib's inflation, which they leave
// as it is.
TEST_F(SmallOnLargeBaseE2E, TheListsBuildTheBaseOnceAView) {
    constexpr int kViews = 3;
    const long yardstick = ticksOf(*wide_, "/tags/tags/big", kViews);
    for (const std::string path : {"/tags/tags/", "/tags/log/"}) {
        SCOPED_TRACE(path);
        const long ticks = ticksOf(*wide_, path, kViews);
        EXPECT_LT(ticks, 4 * yardstick + 30) << "the large tag's page took " << yardstick;
    }
    // Newest first by the tagger's time, as git orders them.
    const std::string list = test::get200(wide_->port(), "/tags/tags/");
    EXPECT_LT(list.find(">s149<"), list.find(">s148<"));
    EXPECT_LT(list.find(">s1<"), list.find(">s0<"));
    EXPECT_LT(list.find(">s0<"), list.find(">big<"));
    // The log labels the commit with every tag.
    const std::string log = test::get200(wide_->port(), "/tags/log/");
    for (const std::string label : {">big<", ">s0<", ">s77<", ">s149<"}) EXPECT_EQ(count(log, label), 1u) << label;
    EXPECT_EQ(wide_->server().log().find("read as having no time"), std::string::npos);
}

// A small tag's page shows it as git does, at the cost of its base once.
TEST_F(SmallOnLargeBaseE2E, ASmallTagsPageShowsIt) {
    const test::HttpReply r = test::httpGet(wide_->port(), "/tags/tags/s7");
    ASSERT_EQ(r.status, 200) << r.head << r.body.substr(0, 300);
    EXPECT_EQ(count(r.body, test::escaped(tags().tail.substr(0, tags().tail.size() - 1))), 1u);
    EXPECT_LT(r.body.size(), size_t(64) << 10);
}

// With the large tag past the bound, the lists never build it: every tag
// is listed (the small ones without a time, last), the log labels those it
// can, and each view warns once, naming the large tag. A small tag's page
// is refused with one warning that names the large tag and no error line.
TEST_F(SmallOnLargeBaseE2E, PastTheBoundTheBaseIsRefusedOnceAndNamed) {
    constexpr int kViews = 3;
    const long yardstick = ticksOf(*wide_, "/tags/tags/big", kViews);
    const std::string listWarning = "warning: tags: " + std::to_string(kSmall) +
                                    " tags are read as having no time and no commit: the last of them needs the object " +
                                    tags().big + ", past what is read whole";
    const std::string logWarning = "warning: log: " + std::to_string(kSmall) +
                                   " tags are read as having no time and no commit: the last of them needs the object " +
                                    tags().big + ", past what is read whole";
    const long listTicks = ticksOf(*low_, "/tags/tags/", kViews);
    const long logTicks = ticksOf(*low_, "/tags/log/", kViews);
    // No base is built at all: less than one read of it a view.
    EXPECT_LT(listTicks, yardstick + 20);
    EXPECT_LT(logTicks, yardstick + 20);
    ASSERT_TRUE(low_->server().waitForLog(logWarning, std::chrono::seconds(10))) << low_->server().log();
    EXPECT_EQ(count(low_->server().log(), listWarning), size_t(kViews));
    EXPECT_EQ(count(low_->server().log(), logWarning), size_t(kViews));

    const std::string list = test::get200(low_->port(), "/tags/tags/");
    for (int i = 0; i < kSmall; ++i) EXPECT_EQ(count(list, ">s" + std::to_string(i) + "<"), 1u) << i;
    EXPECT_LT(list.find(">big<"), list.find(">s0<"));
    const std::string log = test::get200(low_->port(), "/tags/log/");
    EXPECT_EQ(count(log, ">big<"), 1u);
    EXPECT_EQ(count(log, ">s7<"), 0u);

    const test::HttpReply r = test::httpGet(low_->port(), "/tags/tags/s7");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "500 Internal Server Error\nobject too large to show\n");
    const std::string refused = "warning: pages: the object " + tags().big +
                                " of 'tags' is past what is read whole (" + std::to_string(kLowBound) +
                                " bytes), and the object " + tags().small[7] + " is a delta on it";
    ASSERT_TRUE(low_->server().waitForLog(refused, std::chrono::seconds(10))) << low_->server().log();
    const std::string all = low_->server().log();
    EXPECT_EQ(count(all, refused), 1u);
    EXPECT_EQ(count(all, "pages: the object " + tags().small[7]), 0u);
    EXPECT_EQ(all.find("error: "), std::string::npos) << all;
}

// The lists over small tags on two large ones: each large one is built
// for the small tags on it, and the first is let go before the second is
// built, so that a view holds one large base at a time, not the last one
// beside the next. Measured on a second view, once the pack's pages are
// the server's.
TEST_F(SmallOnLargeBaseE2E, AViewHoldsOneLargeBaseAtATime) {
    const pid_t pid = wide_->server().pid();
    for (const std::string path : {"/bases/tags/", "/bases/log/"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(test::httpGet(wide_->port(), path).status, 200);
        long growthKiB = 0;
        const test::HttpReply r = test::pageWithGrowth(pid, wide_->port(), path, growthKiB);
        ASSERT_EQ(r.status, 200) << r.head;
        for (const Group& g : basesFixture_->groups) {
            EXPECT_EQ(count(r.body, ">" + g.name + "<"), 1u) << g.name;
            for (int i = 0; i < g.n; ++i) EXPECT_EQ(count(r.body, ">" + g.prefix + std::to_string(i) + "<"), 1u) << i;
        }
        if (test::kPeakMemoryMeasured) {
            // One large base (6 MiB) and the page around it; two would be
            // 12 MiB.
            EXPECT_LT(growthKiB, long(kMessageBytes / 1024) * 3 / 2) << "KiB";
        }
    }
    EXPECT_EQ(wide_->server().log().find("read as having no time"), std::string::npos);
}

// With the large tag past what a cheap page inflates (kCostlyInflateBytes),
// the first small tag a view reads needs it built, and the request takes
// its costly place before a byte of it is: with the one place of two
// workers held, the lists and a small tag's page wait for it, having cost
// a few ticks of the server's CPU on the way, and the place given back,
// they are served whole. The large tag is three times that bound, and a
// request's CPU is not what sends it to its place here: a way to the wait
// that built it would cost tens of ticks, while the whole process's other
// threads may add a few to any window; the bound lies between.
TEST_F(SmallOnLargeBaseE2E, PastWhatACheapPageInflatesTheBaseTakesAPlaceFirst) {
    test::FixtureRepo over = test::FixtureRepo::init(dir_->sub("over"));
    test::HistoryStream h;
    h.commit("main", "root", 1700000000, {{"a.txt", "a\n"}});
    h.run(over);
    const std::string commit = test::trimmed(over.git({"rev-parse", "main"}));
    Group past{"big", "s", kFew};
    past.messageBytes = 3 * size_t(kCostlyInflateBytes) + (size_t(1) << 20);
    const Fixture f = writeTags(over, commit, {past});
    const Group& g = f.groups[0];

    const test::TempDir own;
    // The views are served one after another once the place is free, each
    // building the large base: the waits' bounds, which the test does not
    // check, are out of its way.
    test::OwnedServer server(own, {{"held", work_->path() + "/.git"}, {"over", over.path() + "/.git"}},
                             test::waitsAside({.args = {"--nproc", "2", "--costly-places", "1"},
                                               .env = {{"MK_COSTLY_CPU_MS", "600000"}}}));
    ASSERT_TRUE(server.server().running());
    const pid_t pid = server.server().pid();
    const std::vector<std::string> views = {"/over/tags/", "/over/log/", "/over/tags/s3"};
    std::vector<int> waiting;
    {
        test::HeldRun holder(server, "held", test::trimmed(work_->git({"rev-parse", "main"})));
        ASSERT_TRUE(holder.held()) << server.server().log();
        for (const std::string& path : views) {
            SCOPED_TRACE(path);
            const size_t parked = test::parkedSoFar(server.server());
            const long before = long(test::processTicks(pid).own);
            waiting.push_back(test::sendGet(server.port(), path));
            ASSERT_GE(waiting.back(), 0);
            ASSERT_TRUE(test::parkedAtLeast(server, parked + 1)) << server.server().log();
            const long ticks = long(test::processTicks(pid).own) - before;
            EXPECT_LE(ticks, 10) << "the way to its wait built the large tag";
            EXPECT_TRUE(test::unanswered(waiting.back()));
        }
        EXPECT_EQ(holder.release().status, 200);
    }
    for (size_t i = 0; i < views.size(); ++i) {
        const test::HttpReply r = test::answerOf(waiting[i]);
        EXPECT_EQ(r.status, 200) << views[i] << "\n" << r.head << r.body.substr(0, 300);
        EXPECT_NE(r.body.find("</html>"), std::string::npos) << views[i];
    }

    const std::string list = test::get200(server.port(), "/over/tags/");
    EXPECT_EQ(count(list, ">big<"), 1u);
    for (int i = 0; i < g.n; ++i) EXPECT_EQ(count(list, ">s" + std::to_string(i) + "<"), 1u) << i;
    EXPECT_LT(list.find(">s9<"), list.find(">s0<")) << "ordered by the small tags' own times";
    const std::string log = test::get200(server.port(), "/over/log/");
    for (const std::string label : {">big<", ">s0<", ">s9<"}) EXPECT_EQ(count(log, label), 1u) << label;
    const std::string page = test::get200(server.port(), "/over/tags/s3");
    EXPECT_EQ(count(page, test::escaped(g.tail.substr(0, g.tail.size() - 1))), 1u);
    EXPECT_EQ(server.server().log().find("read as having no time"), std::string::npos);
}

}  // namespace
}  // namespace mk
