// alternates_gate.h: a gate every git run in one served repository stops
// at, opened by the test one run at a time or for good: the served copy's
// objects/info/alternates made a FIFO, which git opens as it prepares its
// object store and stays in the open of until the test opens the other
// end. What runs, and in what order, is then the test's to see and decide,
// whatever the machine's pace.
//
//   test::AlternatesGate gate(server, "proj");
//   ASSERT_TRUE(test::eventually([&] { return gate.waiting("format-patch").size() == 1; }));
//   gate.letThrough();                    // those waiting now go on
//   gate.open();                          // and every later run too
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/testlib.h"

namespace mk::test {

// Every process below `parent` whose command line holds `word` (git's
// backend starts the upload-pack or receive-pack that reads the objects).
inline std::vector<pid_t> descendantsWith(pid_t parent, std::string_view word) {
    std::vector<pid_t> out;
    std::vector<pid_t> level = childrenWith(parent, "");
    for (size_t depth = 0; depth < 8 && !level.empty(); ++depth) {
        std::vector<pid_t> next;
        for (const pid_t p : level) {
            const std::string cmdline = readFile("/proc/" + std::to_string(p) + "/cmdline");
            if (cmdline.find(word) != std::string::npos) out.push_back(p);
            for (const pid_t c : childrenWith(p, "")) next.push_back(c);
        }
        level = std::move(next);
    }
    return out;
}

class AlternatesGate {
  public:
    AlternatesGate(OwnedServer& server, const std::string& repo)
        : server_(server.server().pid()), fifo_(server.gitDir(repo) + "/objects/info/alternates") {
        runCommand({"mkdir", "-p", server.gitDir(repo) + "/objects/info"});
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
    }
    ~AlternatesGate() { open(); }
    AlternatesGate(const AlternatesGate&) = delete;
    AlternatesGate& operator=(const AlternatesGate&) = delete;

    // The server's git runs, with `word` in their command line, that stand
    // in the gate now.
    std::vector<pid_t> waiting(std::string_view word) const {
        std::vector<pid_t> out;
        for (const pid_t p : descendantsWith(server_, word))
            if (threadWaitsOnFifo(p)) out.push_back(p);
        return out;
    }
    // Those in the gate go on, reading no alternates; the gate stays for
    // later runs. False when nobody stood in it.
    bool letThrough() {
        // Only a reader already in its open lets this open, which must not
        // block, succeed; the reader then reads the end of the file.
        const int end = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (end < 0) return false;
        ::close(end);
        return true;
    }
    // Those in the gate go on, and it is gone for every later run.
    void open() {
        if (gone_) return;
        gone_ = true;
        const int end = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ::unlink(fifo_.c_str());
        if (end >= 0) ::close(end);
    }

  private:
    pid_t server_;
    std::string fifo_;
    bool gone_ = false;
};

}  // namespace mk::test
