// repo_serving.h: the repository pages served through the real request
// frame on a socket pair, for one repository entry made here the way the
// router makes it, and a work tree of awkward files to serve.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pages/repo.h"
#include "server/frame_testing.h"
#include "server/guards.h"
#include "testlib/testlib.h"

namespace mk::test {

// What serveRepository serves: one repository at `name` in `gitDir`.
struct Served {
    std::string name = "grp/proj";
    std::string gitDir;
    std::optional<Repository> row;
    const User* user = nullptr;  // the test's own, signed in; none: a visitor
    // Files served under "/control/" with the frame's policy alone: what a
    // repository file would do without the sandbox.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> control;
};
// What serveRepository serves; every test sets it before its first request.
inline Served served;

inline Status serveRepository(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                              Response& response) {
    std::string_view path = request.path();
    if (path.starts_with("/control/")) {
        auto it = served.control.find(path.substr(9));
        if (it == served.control.end()) return respond404(body, mem, response, nullptr);
        TRY(response.headers.addHeader("content-type", it->second.first));
        return body.write(it->second.second);
    }
    PathIterator it{path};
    (void)it.next();
    // Walk the name's segments as the router walks the map.
    std::string_view name = served.name;
    for (;;) {
        size_t slash = name.find('/');
        std::optional<std::string_view> seg = TRY(it.nextDecoded(mem));
        if (!seg || *seg != name.substr(0, slash)) return respond404(body, mem, response, nullptr);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    RepoEntry entry;
    entry.name = served.name;
    entry.dir_name = served.gitDir;
    // The directory is opened as the router opens it, for the hold.
    RepoMapHold hold;
    Result<int> dir = repoDir(entry);
    MK_ASSERT(dir.ok());
    git::GitRepo repo(&mem, *dir);
    TRY(repo.loadMailmap());
    return handler_repo(request, body, mem, response, entry, repo, it, served.user, served.row);
}

// The client keeps its side open, as a browser waiting for the page does:
// one that closes it has gone, and the pages that run git stop for it.
inline HttpReply get(const std::string& target, const std::string& extra = "") {
    return parseHttpReply(serveOnce(serveRepository, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n",
                                    /*closeAfter=*/false));
}

inline bool is404Page(const HttpReply& r) { return r.status == 404 && r.header("x-page") == "404"; }

// A work tree whose names need care in URLs, a folder, a symbolic link and
// a submodule entry, with history enough for deltas.
inline void buildFiles(const FixtureRepo& repo) {
    std::string big;
    for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + " of a file long enough to delta\n";
    repo.write("README.md", "# proj\n");
    repo.write("with space.txt", "spaced\n");
    writeAwkwardFiles(repo, "");
    repo.write("a%41.txt", "percent\n");
    repo.write("\xff" "byte.bin", std::string("\x00\x01\xff\xfe", 4));
    repo.write("sub dir/inner.md", "inner\n");
    repo.write("sub dir/deeper/x#y?z.txt", "deep\n");
    repo.write("archive.tar.gz", "not really gzip");
    repo.write("Makefile", "all:\n");
    repo.write(".gitignore", "*.o\n");
    repo.write("README.MD", "upper\n");
    repo.write("big.txt", big);
    repo.commit("first");
    repo.write("big.txt", big + "one more line\n");
    repo.write("sub dir/inner.md", "inner, second\n");
    repo.commit("second");
    repo.write("big.txt", big + "one more line\nand another\n");
    repo.link("link", "README.md");
    repo.gitlink("module", repo.head());
    repo.commit("third");
}

// The files of buildFiles, made once for the whole suite; each test starts
// from a fresh `served` on them.
class Plain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        repo_ = new FixtureRepo(FixtureRepo::init(dir_->sub("w")));
        buildFiles(*repo_);
    }
    static void TearDownTestSuite() {
        delete repo_;
        delete dir_;
    }
    void SetUp() override {
        served = Served{};
        served.gitDir = repo_->path() + "/.git";
    }
    static inline TempDir* dir_ = nullptr;
    static inline FixtureRepo* repo_ = nullptr;
};

}  // namespace mk::test
