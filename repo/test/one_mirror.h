// one_mirror.h: a mirror of a one-commit source in a fresh mirror
// directory, for the tests of the map and of the pull endpoint.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/process.h"
#include "testlib/testlib.h"

namespace mk::test {

// One mirror, "mir", of a one-commit source, cloned into a fresh mirror
// directory, with this thread's database open: what the map tests that
// need a single mirror start from. The end empties the map and closes the
// database, however the test ends.
struct OneMirror {
    TempDir t;
    FixtureRepo source = FixtureRepo::init(t.sub("source"));
    std::string first = [this] {
        source.write("a.txt", "a\n");
        return source.commit("a");
    }();
    std::string url = "file://" + source.path();
    std::string dirName = *mirrorDirName(url);
    std::string data = t.sub("data");

    // `before` runs on the clone before the database is opened.
    explicit OneMirror(const std::function<void(const std::string& clone)>& before = {}) {
        ProcessValues& pv = process();
        pv.mirrorDir = t.sub("mirrors");
        pv.ownedDir = t.sub("owned");
        pv.inContainer = false;
        ::mkdir(pv.mirrorDir.c_str(), 0755);
        runCommand({"git", "clone", "-q", "--mirror", url, dirName}, pv.mirrorDir);
        if (before) before(clone());
        mirrorNames() = {"mir"};
        mirrorUrls() = {url};
        ::mkdir(data.c_str(), 0755);
        EXPECT_TRUE(openDatabase(data));
        EXPECT_TRUE(createAllTables());
    }
    ~OneMirror() {
        clear();
        mirrorNames().clear();
        mirrorUrls().clear();
        closeDatabase();
    }
    std::string clone() const { return process().mirrorDir + "/" + dirName; }
};
}  // namespace mk::test
