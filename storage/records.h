// records.h: the values of the database that pages and templates show,
// without the database: the access levels of a repository and the user
// record. Page contexts include this header, never the statement layer, so
// a template knows nothing of SQLite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "support/datetime.h"
#include "support/ulid.h"

namespace mk {

using Mr = std::pmr::memory_resource*;
inline Mr defaultMr() { return std::pmr::get_default_resource(); }

// A repository access column: closed to open. Stored by name; any other
// stored text reads as off.
enum class AccessLevel : uint8_t { Off = 0, Private = 1, Unlisted = 2, Public = 3 };

// The names as stored and as forms send them, in value order.
inline constexpr std::string_view kAccessLevelNames[] = {"off", "private", "unlisted", "public"};

inline std::string_view accessLevelName(AccessLevel level) {
    return kAccessLevelNames[static_cast<size_t>(level) & 3];
}

// The level for a stored name; anything but the four exact names is off.
inline AccessLevel accessLevelFromName(std::string_view name) {
    for (size_t i = 0; i < 4; ++i)
        if (kAccessLevelNames[i] == name) return static_cast<AccessLevel>(i);
    return AccessLevel::Off;
}

// A row of the users table (storage/model.h reads and writes it).
struct User {
    uint64_t id = 0;
    Ulid uuid;
    std::pmr::string provider;
    std::pmr::string snowflake;
    std::pmr::string name;
    DateTime joined_on;
    DateTime last_updated;

    explicit User(Mr mr = defaultMr()) : provider(mr), snowflake(mr), name(mr) {}
};

}  // namespace mk
