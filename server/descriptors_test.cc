#include "server/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    ShortageLog log(5s);
    Held held{1021};
    const Clock::time_point t0{};
    auto first = log.failed(Error::E_EMFILE, "accepting a connection", t0, held.fn(), 1024);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "out of file descriptors (EMFILE, accepting a connection): 1021 held, of a limit of 1024; until some "
              "are free, connections and requests that cannot be served are answered 503 or closed, and this is "
              "told once, with the counts when it is over");
    // Every further failure of the episode, of any kind, is only counted;
    // the descriptors are not counted again either.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(log.failed(Error::E_ENFILE, "serving a request", t0 + 1ms * i, held.fn(), 1024));
        log.answered503();
    }
    log.closedWaiting();
    log.request503();
    log.request503();
    EXPECT_EQ(held.asked, 1);
    // A descriptor free, but not for long enough yet.
    log.eased(t0 + 1s);
    EXPECT_FALSE(log.settle(t0 + 5s, held.fn(), 1024));
    EXPECT_TRUE(log.inEpisode());
    EXPECT_EQ(held.asked, 1);
    held.n = 300;
    auto over = log.settle(t0 + 999ms + 5s, held.fn(), 1024);
    ASSERT_TRUE(over);
    EXPECT_EQ(*over,
              "file descriptors free again: 300 held, of a limit of 1024; meanwhile 1000 connections were answered "
              "503, 1 were closed before their requests came, and 2 requests were answered 503 for want of one");
    EXPECT_FALSE(log.inEpisode());
    // Calm with no shortage says nothing and counts nothing.
    log.eased(t0 + 20s);
    EXPECT_FALSE(log.settle(t0 + 60s, held.fn(), 1024));
    EXPECT_EQ(held.asked, 2);
}

// A table that fills and empties over and over is one episode as long as it
// is never calm for long; every episode is told, each with its own counts,
// however soon one follows another.
TEST(ShortageLog, EpisodesAreToldWholeHoweverOftenTheyComeAndGo) {
    ShortageLog log(5s);
    Held held{10};
    const Clock::time_point t0{};
    std::vector<std::string> lines;
    auto take = [&](std::optional<std::string> line) {
        if (line) lines.push_back(*line);
    };
    // Flaps every 100 ms for a minute: a failure, an answer, a free descriptor.
    for (int i = 0; i < 600; ++i) {
        const Clock::time_point t = t0 + 100ms * i;
        take(log.failed(Error::E_EMFILE, "serving a request", t, held.fn(), 16));
        log.request503();
        log.eased(t + 50ms);
        take(log.settle(t + 60ms, held.fn(), 16));
    }
    ASSERT_EQ(lines.size(), 1u);
    take(log.settle(t0 + 60s + 5s, held.fn(), 16));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" and 600 requests were answered 503 for want of one"), std::string::npos) << lines[1];

    // The next one, a moment after, is told too, with only its own counts.
    take(log.failed(Error::E_EMFILE, "accepting a connection", t0 + 66s, held.fn(), 16));
    log.answered503();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("out of file descriptors (EMFILE, accepting a connection): ")) << lines[2];
    // Nothing was accepted since, but a count below the limit shows a free
    // descriptor; a full table, or none to count with, shows none.
    held.n = 16;
    take(log.settle(t0 + 80s, held.fn(), 16));
    held.n = std::nullopt;
    take(log.settle(t0 + 81s, held.fn(), 16));
    ASSERT_EQ(lines.size(), 3u);
    held.n = 12;
    take(log.settle(t0 + 82s, held.fn(), 16));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3],
              "file descriptors free again: 12 held, of a limit of 16; meanwhile 1 connections were answered 503, 0 "
              "were closed before their requests came, and 0 requests were answered 503 for want of one");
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
