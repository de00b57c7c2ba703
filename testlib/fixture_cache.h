// fixture_cache.h: a suite's fixture (the repositories git made for it, and
// the ids its tests compare with) built once per build directory and
// copied for every test process after the first. CTest runs each test in
// a process of its own, so a fixture made in SetUpTestSuite would
// otherwise be made again for every test, at hundreds of git runs each.
//
//   test::FixtureValues v;
//   if (!test::cachedFixture("CommitE2E", dir.sub("fixture"), v,
//                            [](const std::string& at, test::FixtureValues& out) {
//                                auto w = test::FixtureRepo::init(at + "/work");
//                                ...
//                                out.set("root", w.head());
//                            }))
//       return;  // the test has failed already
//   const std::string root = v.get("root");
//
// The entry is keyed by the test binary (its build id), the fixture's name
// and `git --version`: changed fixture code is a new binary and never
// reads an entry an older one made. Every process gets its own copy, so
// a test may change or damage the repositories in it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testlib/testlib.h"

namespace mk::test {

// Named values a fixture's builder computes (commit ids, paths): kept in
// the cache entry beside its files, any bytes allowed.
class FixtureValues {
  public:
    void set(const std::string& name, std::string value) { values_[name] = {std::move(value)}; }
    void setList(const std::string& name, std::vector<std::string> list) { values_[name] = std::move(list); }
    // Fail the current test when `name` was never set, or (get) holds
    // other than one value.
    std::string get(const std::string& name) const;
    std::vector<std::string> list(const std::string& name) const;

    std::string serialize() const;
    // False for bytes serialize() did not write.
    bool parse(const std::string& bytes);

    bool operator==(const FixtureValues&) const = default;

  private:
    std::map<std::string, std::vector<std::string>> values_;
};

// Builds the fixture into a directory it is given and sets its values.
// It may fail the test (EXPECT/ASSERT, or a failing runCommand): nothing
// is then kept for later processes.
using FixtureBuilder = std::function<void(const std::string& dir, FixtureValues& values)>;

// Fills `into` (made if missing; empty) with a copy of the fixture `name`
// and `values` with its values, building the cache entry first when there
// is none for this binary. False, with the test failed, when the fixture
// could not be made or copied.
//
// With MK_FIXTURE_CACHE=0 in the environment the cache is neither read nor
// written: the fixture is built straight into `into`.
bool cachedFixture(const std::string& name, const std::string& into, FixtureValues& values,
                   const FixtureBuilder& build);

// A repository whose history `build` makes in a new one, through the
// cache: this process's copy, at `into`/work, whose next commit is dated
// after the builder's last, as in the repository that made them. Its path
// names nothing, with the test failed, when it could not be made.
FixtureRepo cachedWork(const std::string& name, const std::string& into,
                       const std::function<void(const FixtureRepo&)>& build);
// The same for a builder that also sets values (commit ids it made), given
// back in `values`.
FixtureRepo cachedWork(const std::string& name, const std::string& into, FixtureValues& values,
                       const std::function<void(const FixtureRepo&, FixtureValues&)>& build);

// What the entry's key is made from (exposed for the cache's own tests):
// the running binary's build id in hex, or, for a binary linked without
// one, the SHA-256 of its bytes.
std::string binaryIdentity();
// The folder that holds the entries: <build directory>/fixture-cache, or
// $MK_FIXTURE_CACHE_DIR when that is set (the cache's own tests).
std::string fixtureCacheRoot();

}  // namespace mk::test
