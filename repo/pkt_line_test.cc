#include "repo/pkt_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mk {
namespace {

using Extent = PktLineCheck::Extent;
using namespace std::string_literals;

struct Verdict {
    bool ok;
    bool mayEnd;
    bool endsWithFlush = false;
    bool operator==(const Verdict&) const = default;
};

Verdict check(Extent extent, const std::vector<std::string_view>& pieces) {
    PktLineCheck c(extent);
    bool ok = true;
    for (std::string_view p : pieces) ok = c.feed(p) && ok;
    return {ok, c.mayEnd(), c.endsWithFlush()};
}

// Every case whole, cut in two at every place, and a byte at a time: the
// verdict never depends on how the bytes arrive.
TEST(PktLineCheck, TableOfBodiesAtEverySplit) {
    const std::string want = "0032want " + std::string(40, 'a') + "\n";  // 4 + 46 bytes
    const std::string large = "fff0" + std::string(65520 - 4, 'x');
    struct Case {
        const char* name;
        Extent extent;
        std::string body;
        Verdict verdict;
    };
    const Case cases[] = {
        {"empty", Extent::Whole, "", {true, true}},
        {"flush", Extent::Whole, "0000", {true, true, true}},
        {"protocol 2 command", Extent::Whole, "0014command=ls-refs\n00010009peel\n0000", {true, true, true}},
        // A push's report in side-band packets, the report's own flush
        // inside the first, and the stream's flush last.
        {"report", Extent::Whole, "002e\x01" "000eunpack ok\n0017ok refs/heads/main\n0000" "0000", {true, true, true}},
        {"report without its last flush", Extent::Whole, "002e\x01" "000eunpack ok\n0017ok refs/heads/main\n0000",
         {true, true, false}},
        {"report cut after a flush's first digits", Extent::Whole, "0000" "00", {true, false, false}},
        {"protocol 0 wants", Extent::Whole, want + "0000" + "0009done\n", {true, true}},
        {"upper-case length", Extent::Whole, "000Ahello\n", {true, true}},
        {"empty line", Extent::Whole, "0004", {true, true}},
        {"response end", Extent::Whole, "0002", {true, true}},
        {"largest line", Extent::Whole, large, {true, true}},
        {"not a length", Extent::Whole, "this is not a pkt-line stream", {false, false}},
        {"length 3", Extent::Whole, "0003", {false, false}},
        {"past the largest", Extent::Whole, "fff1" + std::string(65521 - 4, 'x'), {false, false}},
        {"blank in the length", Extent::Whole, "00 9done\n", {false, false}},
        {"sign in the length", Extent::Whole, "+009done\n", {false, false}},
        {"junk after a line", Extent::Whole, "0009done\nzz", {false, false}},
        {"cut in the length", Extent::Whole, "0009done\n00", {true, false}},
        {"cut in the data", Extent::Whole, "0009don", {true, false}},
        {"junk after the flush", Extent::Whole, "0000PACK", {false, false}},
        // A push: commands, a flush, then the pack, which is not pkt-lines.
        {"push", Extent::UntilFlush, want + "0000PACK\x00\x00\x00\x02 anything"s, {true, true}},
        {"push without a pack", Extent::UntilFlush, want + "0000", {true, true}},
        {"push cut before its flush", Extent::UntilFlush, want, {true, true}},
        {"push cut in a command", Extent::UntilFlush, want.substr(0, 20), {true, false}},
        {"push with junk for commands", Extent::UntilFlush, "PACK\x00\x00\x00\x02"s, {false, false}},
        {"push whose delimiter is no flush", Extent::UntilFlush, "0001PACK", {false, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string_view body = k.body;
        EXPECT_EQ(check(k.extent, {body}), k.verdict);
        for (size_t cut = 0; cut <= body.size(); cut += body.size() > 200 ? 997 : 1)
            ASSERT_EQ(check(k.extent, {body.substr(0, cut), body.substr(cut)}), k.verdict) << cut;
        if (body.size() <= 200) {
            std::vector<std::string_view> bytes;
            for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
            EXPECT_EQ(check(k.extent, bytes), k.verdict);
        }
    }
}

// Every four-byte length: the hex digits of either case from 0004 to fff0
// and the three special packets pass, nothing else does.
TEST(PktLineCheck, EveryLengthByte) {
    auto hex = [](int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (int c = 0; c < 256; ++c) {
        const std::string head = std::string("000") + static_cast<char>(c);
        PktLineCheck check(Extent::Whole);
        const bool ok = check.feed(head);
        EXPECT_EQ(ok, hex(c) && c != '3') << c;
    }
}

// `data` as one pkt-line.
std::string pkt(std::string_view data) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t n = data.size() + 4;
    std::string out{kHex[(n >> 12) & 15], kHex[(n >> 8) & 15], kHex[(n >> 4) & 15], kHex[n & 15]};
    return out.append(data);
}

// A push's report, bare or in side-band channel 1 cut at any byte between
// progress lines, gives its unpack failure, else its refused refs; a
// report that refused nothing, or bytes that are no report, give nothing.
TEST(PushReportRefusal, TableOfReports) {
    const std::string unpackFailed = pkt("unpack unable to create temporary object directory\n") +
                                     pkt("ng refs/heads/main unpacker error\n") + "0000";
    const std::string refsRefused = pkt("unpack ok\n") + pkt("ng refs/heads/main failed to lock\n") +
                                    pkt("ok refs/heads/side\n") + pkt("ng refs/tags/v1 hook declined\n") + "0000";
    const std::string taken = pkt("unpack ok\n") + pkt("ok refs/heads/main\n") + "0000";
    // The report in channel 1, cut in two at `at`, progress between.
    auto banded = [](const std::string& report, size_t at) {
        return pkt("\1" + report.substr(0, at)) + pkt("\2Resolving deltas: 100%\n") + pkt("\1" + report.substr(at)) +
               "0000";
    };
    struct Case {
        std::string answer, refusal;
    } cases[] = {
        {unpackFailed, "unpack unable to create temporary object directory"},
        {refsRefused, "ng refs/heads/main failed to lock; ng refs/tags/v1 hook declined"},
        {taken, ""},
        {"", ""},
        {"not a pkt-line at all", ""},
        // Cut inside its first line: nothing whole to read.
        {unpackFailed.substr(0, 10), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pushReportRefusal(c.answer), c.refusal) << c.answer;
        for (size_t at = 0; at <= c.answer.size() && !c.answer.empty(); ++at)
            EXPECT_EQ(pushReportRefusal(banded(c.answer, at)), c.refusal) << c.answer << " cut at " << at;
    }
}

// git's words for a refused push decide whether it lost a race, which is
// no fault, or met a disk that refused it, whose errno is told: a lock
// lost alone is a race, and a system's message anywhere in git's words
// makes it a cause, even beside a lost lock.
TEST(PushReportRefusal, RacesAndCausesByGitsWords) {
    const std::string lostLock =
        "error: cannot lock ref 'refs/heads/main': is at 1111111111111111111111111111111111111111 but expected "
        "2222222222222222222222222222222222222222\n";
    const std::string noSpace = "fatal: unable to write loose object file: No space left on device\n";
    struct Case {
        std::string refusal, words;
        std::vector<std::string> lost;
        std::optional<Error> cause;
    } cases[] = {
        {"ng refs/heads/main failed to update ref", lostLock, {"refs/heads/main"}, std::nullopt},
        {"ng refs/heads/main failed to update ref; ng refs/heads/side failed to lock", lostLock,
         {"refs/heads/main", "refs/heads/side"}, std::nullopt},
        // One ref refused for another reason: not a race alone.
        {"ng refs/heads/main failed to update ref; ng refs/tags/v1 hook declined", lostLock, {}, std::nullopt},
        // The lock lost for want of room is the disk's fault.
        {"ng refs/heads/main failed to update ref",
         "error: cannot lock ref 'refs/heads/main': unable to write: No space left on device\n", {},
         Error::E_ENOSPC},
        {"unpack unpack-objects abnormal exit", noSpace, {}, Error::E_ENOSPC},
        {"unpack unable to create temporary object directory", "error: Read-only file system\n", {}, Error::E_EROFS},
        {"ng refs/heads/main failed to update ref", "error: Permission denied\n", {}, Error::E_EACCES},
        // Refused without git naming the lock: not told as a race.
        {"ng refs/heads/main failed to update ref", "", {}, std::nullopt},
        {"", lostLock, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refsLostToARace(c.refusal, c.words), c.lost) << c.refusal << " / " << c.words;
        EXPECT_EQ(pushRefusalErrno(c.words), c.cause) << c.words;
    }
    // git's words come in side-band channels 2 and 3, the report in 1.
    const std::string answer = pkt("\2" + lostLock) + pkt("\1" + pkt("unpack ok\n") +
                                                          pkt("ng refs/heads/main failed to update ref\n") + "0000") +
                               pkt("\3fatal: the end\n") + "0000";
    EXPECT_EQ(pushReportWords(answer), lostLock + "fatal: the end\n");
    EXPECT_EQ(refsLostToARace(pushReportRefusal(answer), pushReportWords(answer)),
              std::vector<std::string>{"refs/heads/main"});
}

}  // namespace
}  // namespace mk
