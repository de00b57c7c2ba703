// The mirrors' pull keys as a poll carries them: the crontab's lines, in
// the map's order, with this server's keys or the data directory's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "repo/pull_keys.h"
#include "repo/repo_map.h"
#include "support/fd.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::TempDir;

RepoEntry entryNamed(const std::string& name, uint64_t owner = 0) {
    RepoEntry e;
    e.name = name;
    e.owner = owner;
    return e;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

bool isKey(const std::string& key) {
    if (key.size() != 32) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(PullKeys, CrontabLinesAndFile) {
    ProcessValues& pv = process();
    const std::string savedDataDir = pv.dataDir;
    ScopeExit restore([&] { pv.dataDir = savedDataDir; });
    TempDir t;
    pv.dataDir = t.path();

    RepoMap root;
    for (int i = 0; i < 61; ++i) {
        std::string name = (i == 1 ? "f/m" : "m") + std::to_string(i);
        ASSERT_TRUE(insertMapPath(root, name, entryNamed(name)));
    }
    ASSERT_TRUE(insertMapPath(root, "owned", entryNamed("owned", 3)));
    // The data directory's key for m2; this server's own for the others.
    const std::string shared(32, 'c');
    test::writeFile(t.sub(kPullKeysFile), shared + " m2\n" + std::string(32, 'd') + " gone\n");
    ASSERT_EQ(::chmod(t.sub(kPullKeysFile).c_str(), 0600), 0);

    const PullKeys keys = currentPullKeys(root);
    ASSERT_EQ(keys.size(), 61u);  // the owned repository has no key
    std::set<std::string> distinct;
    for (const auto& [name, key] : keys) {
        EXPECT_TRUE(isKey(key)) << name << ": " << key;
        distinct.insert(key);
    }
    EXPECT_EQ(distinct.size(), 61u);
    EXPECT_EQ(keys[2].second, shared);
    // Asked again, the same keys.
    EXPECT_EQ(currentPullKeys(root), keys);

    const std::string text = crontabText(keys, 8123);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 61u);
    // The map's order: the folder stands where its first mirror came.
    EXPECT_EQ(lines[0], "0   *   *   *   *   curl --ipv4 -s http://" + keys[0].second + "@localhost:8123/m0/pull");
    EXPECT_EQ(lines[1], "1   *   *   *   *   curl --ipv4 -s http://" + keys[1].second + "@localhost:8123/f/m1/pull");
    EXPECT_EQ(lines[2], "2   *   *   *   *   curl --ipv4 -s http://" + shared + "@localhost:8123/m2/pull");
    EXPECT_EQ(lines[60], "0   *   *   *   *   curl --ipv4 -s http://" + keys[60].second + "@localhost:8123/m60/pull");

    TempDir cron;
    ASSERT_TRUE(writeCrontabIn(cron.path(), text));
    EXPECT_EQ(test::readFile(cron.sub("root")), text);
    struct stat st;
    ASSERT_EQ(::stat(cron.sub("root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(cron.sub("cron.update").c_str(), &st), 0);
    EXPECT_FALSE(writeCrontabIn(cron.sub("missing"), text));
    EXPECT_NE(::stat(cron.sub("missing").c_str(), &st), 0);  // never created
}

}  // namespace
}  // namespace mk
