// constructs_context.h: the context of the test source that uses every
// construct of the template language, and the small test helpers it calls.
// Its types stand in for the ones the real pages use: a text, a fixed-length
// object id, an enumeration, an optional, lists, a tuple, a date-time.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "support/writer.h"

namespace mk::test {

enum class DiffStyle { unified, split };
enum class Visibility { off, private_, unlisted, public_ };

inline std::string_view templateText(DiffStyle s) { return s == DiffStyle::unified ? "unified" : "split"; }
inline std::string_view templateText(Visibility v) {
    switch (v) {
    case Visibility::off: return "off";
    case Visibility::private_: return "private";
    case Visibility::unlisted: return "unlisted";
    case Visibility::public_: return "public";
    }
    return "";
}

// A fixed-length text: 40 hex digits.
struct ObjId {
    std::array<char, 40> id;
};

// Just enough of a date-time: the writers only hand it to formatDateTime.
struct When {
    uint16_t year;
    uint8_t month;  // from 0
    uint8_t day;    // from 0
    uint8_t hour, minute, second;
    int8_t zone;    // quarter hours east of UTC
    bool operator==(const When&) const = default;
};
std::array<char, 25> formatDateTime(const When& t);

struct Match {
    uint64_t line_no;
    std::string text;
};

struct FileResult {
    std::string path;
    std::vector<Match> matches;
};

struct Crumb {
    std::string title;
    uint64_t depth;
};

struct User {
    int64_t id;
    std::string name;
};

struct Repo {
    std::string name;
    std::optional<ObjId> headid;
};

struct ConstructsContext {
    std::string server_title;
    std::string startid_str;
    std::string startid_title;
    Repo repo;
    const User* user = nullptr;
    bool is_mirror = false;
    Visibility visibility = Visibility::public_;
    DiffStyle diffstyle = DiffStyle::unified;
    std::string pattern;
    uint64_t found_matches = 0;
    uint32_t overflow_count = 0;
    uint32_t adds = 0;
    std::string padded;
    std::string quoted;
    std::string readme;
    std::string after_path;
    std::string image_name;
    ObjId commitid;
    When when;
    When epoch;
    std::vector<FileResult> sfiles;
    std::vector<Crumb> crumbs;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    std::vector<std::string> empty_list;
    std::tuple<std::string, uint64_t> pair;
    std::optional<std::string> note;
    bool fail_in_helper = false;
};

bool isEven(uint64_t n);
// Writes "[", the text, "]" through a buffer from the allocator.
Status bracketed(std::pmr::memory_resource& alloc, Writer& w, std::string_view text);
// Writes "ok", or fails with ChildFailed when told to, as a helper that runs
// a child process would.
Status mayFail(Writer& w, bool fail);

}  // namespace mk::test
