// models.h: the rows the request frame and the router pass around, and the
// lookups they make.
//
// First cut: the records carry only the fields the router and the guards
// read, and byKeyRepositories finds no row; the mapping layer replaces the
// records with the full column lists and the lookup with its query.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

enum class AccessLevel : uint8_t { off = 0, private_ = 1, unlisted = 2, public_ = 3 };

// The member names as stored and as forms send them, in value order.
inline constexpr std::string_view kAccessLevelNames[] = {"off", "private", "unlisted", "public"};

struct User {
    int64_t id = 0;
    std::string uuid;  // the user's Ulid, 26 characters
    std::string name;
};

struct Repository {
    int64_t id = 0;
    std::string uuid;
    std::string name;
    AccessLevel accessGitWebui = AccessLevel::off;
    AccessLevel accessReadme = AccessLevel::off;
};

// The repositories row named `name`, or none.
Result<std::optional<Repository>> byKeyRepositories(std::pmr::memory_resource& mem, std::string_view name);

}  // namespace mk
