#include "server/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mk {
namespace {

using namespace std::chrono_literals;
using Clock = ShortageLog::Clock;

// A count of the descriptors held that tells how often it was asked for.
struct Held {
    std::optional<size_t> n;
    int asked = 0;
    std::function<std::optional<size_t>()> fn() {
        return [this] {
            ++asked;
            return n;
        };
    }
};

TEST(ShortageLog, AnEpisodeIsToldOnceWhenItBeginsAndOnceWhenItEnds) {
    ShortageLog log;
    Held held{1021};
    const Clock::time_point t0{};
    auto first = log.failed(Error::E_EMFILE, "accepting a connection", t0, held.fn(), 1024);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "out of file descriptors (EMFILE, accepting a connection): 1021 held, of a limit of 1024; until some "
              "are free, connections that cannot be served are answered 503 or closed, and this is told once");
    // Every further failure of the episode, of any kind, is only counted;
    // the descriptors are not counted again either.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(log.failed(Error::E_ENFILE, "serving a request", t0 + 1ms * i, held.fn(), 1024));
        log.answered503();
    }
    log.closedWaiting();
    log.failedRequest();
    log.failedRequest();
    EXPECT_EQ(held.asked, 1);
    EXPECT_TRUE(log.inEpisode());
    held.n = 300;
    auto over = log.relieved(held.fn(), 1024);
    ASSERT_TRUE(over);
    EXPECT_EQ(*over,
              "file descriptors free again: 300 held, of a limit of 1024; meanwhile 1000 connections were answered "
              "503, 1 were closed before their requests came, and 2 requests failed for want of one");
    EXPECT_FALSE(log.inEpisode());
    // Relief with no shortage says nothing and counts nothing.
    EXPECT_FALSE(log.relieved(held.fn(), 1024));
    EXPECT_EQ(held.asked, 2);
}

TEST(ShortageLog, EpisodesThatComeAndGoAreToldOnceAnInterval) {
    ShortageLog log(60s);
    Held held{10};
    const Clock::time_point t0{};
    ASSERT_TRUE(log.failed(Error::E_EMFILE, "accepting a connection", t0, held.fn(), 16));
    ASSERT_TRUE(log.relieved(held.fn(), 16));
    // Within the interval: neither the start nor the end is told, however
    // many there are; what happened meanwhile is told with the next one.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(log.failed(Error::E_EMFILE, "accepting a connection", t0 + 10s * i, held.fn(), 16)) << i;
        log.answered503();
        EXPECT_FALSE(log.relieved(held.fn(), 16)) << i;
    }
    EXPECT_EQ(held.asked, 2);
    auto next = log.failed(Error::E_EMFILE, "accepting a connection", t0 + 60s, held.fn(), 16);
    ASSERT_TRUE(next);
    EXPECT_NE(next->find(" (5 shorter shortages before this one were not told)"), std::string::npos) << *next;
    auto over = log.relieved(held.fn(), 16);
    ASSERT_TRUE(over);
    EXPECT_NE(over->find("meanwhile 5 connections were answered 503"), std::string::npos) << *over;
}

TEST(ShortageLog, CountsThatCannotBeTakenAreToldAsAllHeld) {
    ShortageLog log;
    Held none{std::nullopt};
    auto line = log.failed(Error::E_EMFILE, "serving a request", Clock::time_point{}, none.fn(), 256);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("out of file descriptors (EMFILE, serving a request): all held, of a limit of 256;"))
        << *line;
}

TEST(OpenFiles, StartUpLine) {
    struct {
        OpenFilesLimit limit;
        const char* line;
    } cases[] = {
        {{1024, 1048576, 1048576, std::nullopt},
         "open files: the server may hold 1048576 descriptors (soft limit raised from 1024 to the hard limit "
         "1048576)"},
        {{4096, 4096, 4096, std::nullopt}, "open files: the server may hold 4096 descriptors (soft and hard limit)"},
        {{1024, 1024, 4096, Error::E_EPERM},
         "open files: the server may hold 1024 descriptors; raising the soft limit to the hard limit 4096 failed: "
         "EPERM"},
        {{0, 0, 0, Error::E_EINVAL}, "open files: the limit cannot be read: EINVAL"},
    };
    for (const auto& c : cases) EXPECT_EQ(openFilesLine(c.limit), c.line);
}

TEST(OpenFiles, DescriptorsHeldCountsThisProcesssOwn) {
    auto before = descriptorsHeld();
    ASSERT_TRUE(before);
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(descriptorsHeld(), *before + 1);
    ::close(fd);
    EXPECT_EQ(descriptorsHeld(), before);
}

}  // namespace
}  // namespace mk
