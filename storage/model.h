// model.h: the row records of the five tables and the model operations that
// every other part of the server reads and writes them through. The users
// record and the access levels live in storage/records.h, which pages include
// without this statement layer.
//
// A record holds its table's columns in table order. Texts are copies in the
// memory resource the caller passes (a request's resource in handlers).
// Every operation runs one fixed statement (two for `update`) on the calling
// thread's connection, naming the columns it reads or writes. Rows are added
// only by the create* operations, which pick id = largest id + 1 and insert
// in one write transaction (inWriteTransaction, storage/db.h), so that two
// servers sharing the file never pick one id.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/records.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/ulid.h"

namespace mk {

struct Session {
    uint64_t id = 0;
    Ulid uuid;
    uint64_t user = 0;
    std::pmr::string ip_hash;
    DateTime last_updated;

    explicit Session(Mr mr = defaultMr()) : ip_hash(mr) {}
};

struct Repository {
    uint64_t id = 0;
    Ulid uuid;
    uint64_t owner = 0;
    DateTime created_on;
    std::pmr::string name;
    std::pmr::string description;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_git_proto = AccessLevel::Off;
    DateTime last_updated;
    AccessLevel access_git_proto_push = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
    AccessLevel access_issues_submit = AccessLevel::Off;
    AccessLevel access_issues_comment = AccessLevel::Off;
    AccessLevel access_readme = AccessLevel::Off;

    explicit Repository(Mr mr = defaultMr()) : name(mr), description(mr) {}
};

struct PersonalToken {
    uint64_t id = 0;
    Ulid uuid;
    uint64_t agent = 0;
    std::pmr::string label;
    std::pmr::string secret;
    DateTime created_on;
    DateTime last_updated;
    std::pmr::string lookup;  // empty for a row made before the tag existed

    explicit PersonalToken(Mr mr = defaultMr()) : label(mr), secret(mr), lookup(mr) {}
};

struct Setting {
    uint64_t id = 0;
    Ulid uuid;
    std::pmr::string key;
    std::pmr::string value;
    DateTime last_updated;

    explicit Setting(Mr mr = defaultMr()) : key(mr), value(mr) {}
};

// Row readers: decode the current row of a select of the table's columns, in
// table order, by column index.
Result<User> readUserRow(Statement& st, Mr mr);
Result<Session> readSessionRow(Statement& st, Mr mr);
Result<Repository> readRepositoryRow(Statement& st, Mr mr);
Result<PersonalToken> readPersonalTokenRow(Statement& st, Mr mr);
Result<Setting> readSettingRow(Statement& st, Mr mr);

// --- settings
inline constexpr std::string_view kMigrationLevelKey = "migration_verison";
Result<std::optional<Setting>> byKeySettings(std::string_view key, Mr mr = defaultMr());
Result<std::optional<std::pmr::string>> getSetting(std::string_view key, Mr mr = defaultMr());
// The value under `key`; when there is none, a row holding `fallback` is
// created and `fallback` returned.
Result<std::pmr::string> getOrPutSetting(std::string_view key, std::string_view fallback, Mr mr = defaultMr());
// Sets the value of the (existing) row under `key`, then its last_updated.
Status putSettingValue(std::string_view key, std::string_view value);
Result<Setting> createSetting(std::string_view key, std::string_view value, Mr mr = defaultMr());

// --- sessions
Result<std::optional<Session>> byKeySessions(uint64_t id, Mr mr = defaultMr());
Result<Session> createSession(uint64_t user, std::string_view ipHash, Mr mr = defaultMr());
// Deletes the session row (a sign-out); no row is not an error.
Status deleteSessionsById(uint64_t id);

// --- users
Result<std::optional<User>> byKeyUsers(uint64_t id, Mr mr = defaultMr());
Result<std::optional<User>> byKeyUsersName(std::string_view name, Mr mr = defaultMr());
// Every user of that name, by id: names come from the providers and are
// not unique, so Git's Basic credentials must try each of them.
Result<std::pmr::vector<User>> byKeyAllUsersName(std::string_view name, Mr mr = defaultMr());
Result<std::optional<User>> byProviderSnowflakeUsers(std::string_view provider, std::string_view snowflake,
                                                     Mr mr = defaultMr());
Result<User> createUser(std::string_view provider, std::string_view snowflake, std::string_view name,
                        Mr mr = defaultMr());
// The user of `provider` and `snowflake`, made when there is none: the
// lookup is repeated inside the write transaction that inserts, so two first
// sign-ins of one account at once make one user. `created` tells which.
Result<User> findOrCreateUser(std::string_view provider, std::string_view snowflake, std::string_view name,
                              bool* created = nullptr, Mr mr = defaultMr());
Status updateUsersName(uint64_t id, std::string_view name);

// --- repositories
Result<std::optional<Repository>> byKeyRepositories(std::string_view name, Mr mr = defaultMr());
Result<std::optional<Repository>> byIdRepositories(uint64_t id, Mr mr = defaultMr());
Result<std::pmr::vector<Repository>> byKeyAllRepositoriesOwner(uint64_t owner, Mr mr = defaultMr());
Result<std::pmr::vector<Repository>> allRepositories(Mr mr = defaultMr());
// Every repository's name, in id order, without the rest of its row (the
// start-up's look for pairs of one Git address).
Result<std::pmr::vector<std::pmr::string>> allRepositoryNames(Mr mr = defaultMr());
// Whether a row is named one of `names`, or lies below the folder `below`
// or `alsoBelow` (its name is that folder's, "/" and more): one statement
// that reads the names' index (createTableRepositories), so that a
// creation or a rename costs the same at any number of rows. Names are
// compared byte for byte.
Result<bool> repositoryNameTaken(const std::vector<std::string>& names, std::string_view below,
                                 std::string_view alsoBelow);
// A new row from `fields` (owner, name, description and the access levels);
// id, uuid, created_on and last_updated are made here.
Result<Repository> createRepository(const Repository& fields, Mr mr = defaultMr());
// The same, but when `nameFree` is given it judges the name again inside
// the write transaction that inserts, and none is returned when it says the
// name is taken.
Result<std::optional<Repository>> createRepositoryIfFree(const Repository& fields,
                                                         Result<bool> (*nameFree)(std::string_view name),
                                                         Mr mr = defaultMr());
// Removes a row again (a creation whose directory could not be made).
Status deleteRepositoriesById(uint64_t id);
// What the repository settings form stores in a row besides its name.
struct RepositorySettings {
    std::string_view description;
    AccessLevel access_readme = AccessLevel::Off;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_git_proto = AccessLevel::Off;
    AccessLevel access_git_proto_push = AccessLevel::Off;
};
// Stores `settings` in row `id`, and renames it to `rename` when one is
// given, in one write transaction and one update: a save raises the stored
// change count once when it changes anything of the row as stored then,
// and leaves the count and last_updated alone when it changes nothing. A
// new name is taken only when `nameFree` (if given) judges it free and no
// row holds it, both read inside that transaction: renames and creations
// through any server sharing the file cannot take one name, nor a name and
// its ".git" form. False, with nothing changed, when the name is taken.
Result<bool> storeRepositorySettings(uint64_t id, std::optional<std::string_view> rename,
                                     const RepositorySettings& settings,
                                     Result<bool> (*nameFree)(std::string_view name));
Status updateRepositoriesDescription(uint64_t id, std::string_view description);
Status updateRepositoriesAccessGitWebui(uint64_t id, AccessLevel level);
Status updateRepositoriesAccessGitProto(uint64_t id, AccessLevel level);
Status updateRepositoriesAccessGitProtoPush(uint64_t id, AccessLevel level);
Status updateRepositoriesAccessReadme(uint64_t id, AccessLevel level);
Status updateColumnRepositoriesLastUpdated(uint64_t id, const DateTime& at);

// --- personal_tokens
Result<std::optional<PersonalToken>> byKeyPersonalTokens(uint64_t id, Mr mr = defaultMr());
Result<std::pmr::vector<PersonalToken>> byKeyAllPersonalTokens(uint64_t agent, Mr mr = defaultMr());
Result<PersonalToken> createPersonalToken(uint64_t agent, std::string_view label, std::string_view secret,
                                          std::string_view lookup = {}, Mr mr = defaultMr());
// The same, unless the user already holds `cap` tokens or more: then none.
// The count is read inside the write transaction that inserts, so creations
// at once cannot pass the cap together.
Result<std::optional<PersonalToken>> createPersonalTokenUnderCap(uint64_t agent, std::string_view label,
                                                                 std::string_view secret, std::string_view lookup,
                                                                 uint64_t cap, Mr mr = defaultMr());
// The number of tokens of the user.
Result<uint64_t> countPersonalTokens(uint64_t agent);
Status updatePersonalTokensLastUpdated(uint64_t id, const DateTime& at);
Status updatePersonalTokensLookup(uint64_t id, std::string_view lookup);
Status deletePersonalTokensById(uint64_t id);

// The largest id of a table ("sessions", "users", "repositories",
// "personal_tokens", "settings"), 0 when empty: not a count of rows.
Result<uint64_t> sizeTable(std::string_view table);

}  // namespace mk
