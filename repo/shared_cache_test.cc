// What the process-wide caches under the handles keep, and when they let go
// of it: packs mapped once and shared, packed-refs and the mailmap read once
// per change. Every change here is made by the real git, and every check is
// on what a handle reads, never on timing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "repo/git_repo.h"
#include "repo/refs.h"
#include "support/fd.h"
#include "testlib/testlib.h"

namespace mk::git {
namespace {

using test::trimmed;

ObjId oid(std::string_view text) {
    auto id = ObjId::fromHex(text);
    if (!id) ADD_FAILURE() << "not an id: " << text;
    return id.value_or(ObjId{});
}

FileDesc openGitDir(const test::FixtureRepo& repo) {
    FileDesc fd(::open((repo.path() + "/.git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return fd;
}

// The bytes of a blob as read through `repo`, or the error's name.
std::string blobText(GitRepo& repo, const std::string& id) {
    auto got = repo.getBlob(oid(id), false);
    if (!got) return std::string(errorName(got.error()));
    return std::string(*got);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::vector<std::string> packFiles(const test::FixtureRepo& repo) {
    std::vector<std::string> out;
    for (const std::string& name : lines(test::runCommand({"ls", repo.path() + "/.git/objects/pack"}).out))
        if (name.ends_with(".pack")) out.push_back(name);
    return out;
}

std::string blobOf(const test::FixtureRepo& repo, const std::string& path) {
    return trimmed(repo.git({"rev-parse", "HEAD:" + path}));
}

TEST(SharedPacks, RepackSeenAndRemovedPackStillReadByItsHolder) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "first file\n");
    g.write("b.txt", "second file\n");
    g.commit("one");
    g.git({"repack", "-a", "-d", "-q"});
    const std::string a = blobOf(g, "a.txt"), b = blobOf(g, "b.txt");
    const std::vector<std::string> before = packFiles(g);
    ASSERT_EQ(before.size(), 1u);

    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    // The holder reads one object, so it has the first pack mapped.
    GitRepo holder(&pool, fd.get());
    EXPECT_EQ(blobText(holder, a), "first file\n");
    EXPECT_EQ(holder.mappedPackCount(), 1u);

    // A second handle shares the index and the pack the holder mapped.
    const size_t shared = sharedPackCount();
    {
        GitRepo other(&pool, fd.get());
        EXPECT_EQ(blobText(other, b), "second file\n");
        EXPECT_EQ(sharedPackCount(), shared);
    }

    // A new commit, then a repack that replaces the pack and deletes the
    // old one while the holder still reads from it.
    g.write("c.txt", "third file\n");
    g.commit("two");
    g.git({"repack", "-a", "-d", "-q"});
    const std::string c = blobOf(g, "c.txt");
    const std::vector<std::string> after = packFiles(g);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_NE(after, before);
    ASSERT_NE(::access((g.path() + "/.git/objects/pack/" + before[0]).c_str(), F_OK), 0);

    // The holder reads an object of the removed pack it never read before.
    EXPECT_EQ(blobText(holder, b), "second file\n");
    // It sees the new object too: a miss lists the packs again.
    EXPECT_EQ(blobText(holder, c), "third file\n");
    EXPECT_EQ(holder.packIndexCount(), 2u);

    // A fresh handle sees only the new pack.
    GitRepo fresh(&pool, fd.get());
    EXPECT_EQ(blobText(fresh, c), "third file\n");
    EXPECT_EQ(blobText(fresh, a), "first file\n");
    EXPECT_EQ(fresh.packIndexCount(), 1u);
}

TEST(SharedPacks, ObjectsLooseThenPackedThenLooseAgain) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write("a.txt", "packed\n");
    g.commit("one");
    g.git({"repack", "-a", "-d", "-q"});
    g.write("b.txt", "loose\n");
    g.commit("two");
    const std::string a = blobOf(g, "a.txt"), b = blobOf(g, "b.txt");
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    struct {
        const std::string& id;
        const char* want;
    } cases[] = {{a, "packed\n"}, {b, "loose\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(blobText(repo, c.id), c.want);
        auto size = repo.getObjectSize(oid(c.id));
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(*size, std::string(c.want).size());
    }
    auto missing = repo.getObject(oid(std::string(40, 'e')), true);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST(SharedPacks, ConcurrentReadersShareOneMapping) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    std::vector<std::pair<std::string, std::string>> files;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "line " + std::to_string(i) + "\n";
        const std::string path = "f" + std::to_string(i % 7) + ".txt";
        g.write(path, text);
        g.commit("commit " + std::to_string(i));
    }
    g.git({"repack", "-a", "-d", "-q"});
    for (int i = 0; i < 7; ++i) {
        const std::string path = "f" + std::to_string(i) + ".txt";
        files.emplace_back(blobOf(g, path), test::readFile(g.path() + "/" + path));
    }
    const std::vector<std::string> commits = lines(g.git({"rev-list", "HEAD"}));
    ASSERT_EQ(commits.size(), 40u);

    FileDesc fd = openGitDir(g);
    const size_t sharedBefore = sharedPackCount();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                std::pmr::unsynchronized_pool_resource pool;
                GitRepo repo(&pool, fd.get());
                for (size_t k = 0; k < files.size(); ++k) {
                    const auto& [id, want] = files[(k + static_cast<size_t>(t)) % files.size()];
                    if (blobText(repo, id) != want) ++wrong;
                }
                for (const std::string& c : commits) {
                    auto commit = repo.getCommit(oid(c), t % 2 == 0);
                    if (!commit.ok() || *commit == nullptr) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Forty handles, one pack kept for the process.
    EXPECT_EQ(sharedPackCount(), sharedBefore + 1);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    EXPECT_EQ(blobText(repo, files[0].first), files[0].second);
    EXPECT_EQ(repo.packIndexCount(), 1u);
}

std::string headsSummary(GitRepo& repo) {
    auto heads = getHeads(repo, repo.resource());
    if (!heads) return std::string(errorName(heads.error()));
    std::string out;
    for (const Ref& r : *heads) out += std::string(r.label) + " ";
    return out;
}

TEST(SharedRefs, ChangedPackedRefsAndMailmapAreSeen) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap", "First Name <ada@example.org>\n");
    const std::string one = g.commit("one");
    g.git({"branch", "b1"});
    g.git({"pack-refs", "--all"});
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;

    auto authorOf = [&](GitRepo& repo, const std::string& id) {
        auto c = repo.getCommit(oid(id), true);
        return c.ok() && *c != nullptr ? std::string((*c)->author.name) : std::string("?");
    };
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 main ");
        EXPECT_EQ(authorOf(repo, one), "First Name");
    }
    {
        // Read again with nothing changed: the same answers.
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 main ");
        EXPECT_EQ(authorOf(repo, one), "First Name");
    }

    // A branch added and packed: git writes a new packed-refs and renames
    // it over the old one. HEAD moves on with a changed .mailmap.
    g.write(".mailmap", "Second Name <ada@example.org>\n");
    const std::string two = g.commit("two");
    g.git({"branch", "b2"});
    g.git({"pack-refs", "--all"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b1 b2 main ");
        EXPECT_EQ(authorOf(repo, one), "Second Name");
        auto head = getHEAD(&pool, fd.get());
        ASSERT_TRUE(head.ok() && head->has_value());
        EXPECT_EQ((*head)->text(), two);
    }

    // A branch removed from packed-refs only (loose refs gone too).
    g.git({"branch", "-D", "b1"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(headsSummary(repo), "b2 main ");
    }

    // HEAD back on the first commit: the first mailmap again.
    g.git({"update-ref", "refs/heads/main", one});
    g.git({"pack-refs", "--all"});
    {
        GitRepo repo(&pool, fd.get());
        EXPECT_EQ(authorOf(repo, two), "First Name");
    }
}

TEST(SharedRefs, MailmapOnlyReadWhenACommitIs) {
    test::TempDir dir;
    auto g = test::FixtureRepo::init(dir.sub("r"));
    g.write(".mailmap", "Proper <ada@example.org>\n");
    g.write("a.txt", "a\n");
    const std::string one = g.commit("one");
    FileDesc fd = openGitDir(g);
    std::pmr::unsynchronized_pool_resource pool;
    GitRepo repo(&pool, fd.get());
    // A blob read needs no mailmap.
    EXPECT_EQ(blobText(repo, blobOf(g, "a.txt")), "a\n");
    EXPECT_TRUE(repo.mailmapText().empty());
    auto c = repo.getCommit(oid(one), false);
    ASSERT_TRUE(c.ok() && *c != nullptr);
    EXPECT_EQ((*c)->author.name, "Proper");
    EXPECT_EQ(repo.mailmapText(), "Proper <ada@example.org>\n");
}

}  // namespace
}  // namespace mk::git
