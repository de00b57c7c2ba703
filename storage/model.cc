/*
 * Turns rows of the five tables into record structs and back, through fixed SQL with bound values.
 * A read goes from a public operation through `first` or `collect` to a read*Row function, which
 * decodes by column position and logs a row it cannot decode. An insert fills a record, takes an
 * id from nextId and writes the row, all inside inWriteTransaction, so that the id and any check
 * made there still hold when the row goes in. The column macros tie the two directions together:
 * their order, the decoders' indexes and the bound value lists must change as one.
 */
#include "storage/model.h"

#include "tracing/trace.h"

#include <cstdio>

#include "support/log.h"
#include "support/strings.h"

namespace mk {

// Every statement names its columns, in table order (the order the row
// readers decode by). A column that a newer server sharing the file appends
// to a table is then unseen by this server's reads and left to its default
// by its inserts, where "select *" and a positional insert would fail.
#define MK_SESSIONS_COLUMNS "\"id\", \"uuid\", \"user\", \"ip_hash\", \"last_updated\""
// "name" is at index 4 here, and readUserRow passes that index on for its log line; moving a
// column means changing both the decoder and that number.
#define MK_USERS_COLUMNS "\"id\", \"uuid\", \"provider\", \"snowflake\", \"name\", \"joined_on\", \"last_updated\""
// The access columns do not stand together: "last_updated" sits at index 8 between
// "access_git_proto" and "access_git_proto_push", and "access_readme" comes last at 13.
// decodeRepositoryRow and the fourteen values bound in createRepositoryIfFree follow this same
// order.
#define MK_REPOSITORIES_COLUMNS                                                                     \
    "\"id\", \"uuid\", \"owner\", \"created_on\", \"name\", \"description\", \"access_git_webui\", " \
    "\"access_git_proto\", \"last_updated\", \"access_git_proto_push\", \"access_issues\", "        \
    "\"access_issues_submit\", \"access_issues_comment\", \"access_readme\""
// "label" at index 3 stands right before "secret" at 4, which matters to readPersonalTokenRow,
// since it names a column to be logged.
#define MK_PERSONAL_TOKENS_COLUMNS \
    "\"id\", \"uuid\", \"agent\", \"label\", \"secret\", \"created_on\", \"last_updated\", \"lookup\""
#define MK_SETTINGS_COLUMNS "\"id\", \"uuid\", \"key\", \"value\", \"last_updated\""

namespace {

// Expects a statement that selects ids in descending order with limit 1, so that the first row
// holds the largest. An empty table gives no row, and that becomes 0.
Result<uint64_t> largestId(std::string_view sql) {
    auto id = TRY(first(sql, {}, [](Statement& st) { return columnInt(st, 0); }));
    return id.value_or(0);
}

// The next id; call inside inWriteTransaction, which keeps every other
// connection from taking the same one before the insert. Ids are signed
// 64-bit in SQLite.
Result<uint64_t> nextId(std::string_view sizeSql) {
    // An empty table gives id 1, and a largest id of 41 gives 42.
    uint64_t size = TRY(largestId(sizeSql));
    // The bound is 9223372036854775807, the largest signed 64-bit value. A table that already
    // holds it gets Overflow, because one more would no longer fit SQLite's signed id.
    if (size >= (uint64_t{1} << 63) - 1) return Error::Overflow;
    return size + 1;
}

// A stored row that cannot be decoded fails whatever reads it, start-up
// among them: the operator is told which row to mend, by its table, id and
// name, and not only what was wrong with it.
template <class Row>
Result<Row> namedIfUnreadable(Result<Row> row, Statement& st, std::string_view table, int nameColumn) {
    // Running out of memory says nothing about the row, so that error passes through unlogged; a
    // message blaming the row would send the operator after a fault that is not there.
    if (row || row.error() == Error::OutOfMemory) return row;
    // The statement still stands on the row that failed, so its columns can be read a second time.
    // The id may itself be the unreadable part, and then the message says only "a row".
    Result<uint64_t> id = columnInt(st, 0);
    std::string which = id ? strCat("row ", *id) : std::string("a row");
    // A negative index means the table has no column fit to show. A name that cannot be read is
    // left out, and the message still goes out with the id.
    if (nameColumn >= 0) {
        if (Result<std::string_view> name = columnTextView(st, nameColumn)) {
            // Whatever the row holds stays on one line of the log.
            std::string shown;
            // At most 256 bytes of the name are shown, so a huge value cannot flood the log. The
            // cut counts bytes and may fall inside a multi-byte character.
            for (char c : name->substr(0, 256)) {
                auto b = static_cast<unsigned char>(c);
                // A newline becomes \x0a and a tab \x09. The backslash and the quote are escaped
                // too, so that a shown \x0a is not mistaken for those four characters stored in
                // the name, and the closing quote is plainly the end of it. Bytes from 0x80 up
                // pass unchanged, which keeps UTF-8 names legible.
                if (b < 0x20 || b == 0x7f || c == '\\' || c == '\'') {
                    // Five bytes hold the backslash, the "x", two hex digits and the terminating
                    // NUL; `b` is unsigned, so it never prints more than two digits.
                    char esc[5];
                    std::snprintf(esc, sizeof esc, "\\x%02x", b);
                    shown += esc;
                } else {
                    shown += c;
                }
            }
            which = strCat(which, " '", shown, "'");
        }
    }
    log::errorIn("storage", which, " of the table ", table, " cannot be read: ", errorName(row.error()));
    return row;
}

}  // namespace

// The decoders stay apart from the read*Row functions so that TRY can leave at the first bad
// column while the wrapper still gets the error and can name the row.
static Result<User> decodeUserRow(Statement& st, Mr mr) {
    User u(mr);
    u.id = TRY(columnInt(st, 0));
    u.uuid = TRY(decodeUlid(st));
    // The view points into SQLite's memory for the current row, which is gone once the statement
    // steps on, so the text is copied into the record at once. `assign` keeps the memory resource
    // the string was built with.
    u.provider.assign(TRY(columnTextView(st, 2)));
    u.snowflake.assign(TRY(columnTextView(st, 3)));
    u.name.assign(TRY(columnTextView(st, 4)));
    u.joined_on = TRY(columnDateTime(st, 5));
    u.last_updated = TRY(columnDateTime(st, 6));
    return u;
}

static Result<Session> decodeSessionRow(Statement& st, Mr mr) {
    Session s(mr);
    s.id = TRY(columnInt(st, 0));
    s.uuid = TRY(decodeUlid(st));
    s.user = TRY(columnInt(st, 2));
    s.ip_hash.assign(TRY(columnTextView(st, 3)));
    s.last_updated = TRY(columnDateTime(st, 4));
    return s;
}

static Result<Repository> decodeRepositoryRow(Statement& st, Mr mr) {
    Repository r(mr);
    r.id = TRY(columnInt(st, 0));
    r.uuid = TRY(decodeUlid(st));
    r.owner = TRY(columnInt(st, 2));
    r.created_on = TRY(columnDateTime(st, 3));
    r.name.assign(TRY(columnTextView(st, 4)));
    r.description.assign(TRY(columnTextView(st, 5)));
    // Access levels are read without TRY: columnAccessLevel gives back a level and no error, so
    // these columns cannot make a row unreadable as the ids, texts and times can.
    r.access_git_webui = columnAccessLevel(st, 6);
    r.access_git_proto = columnAccessLevel(st, 7);
    r.last_updated = TRY(columnDateTime(st, 8));
    r.access_git_proto_push = columnAccessLevel(st, 9);
    r.access_issues = columnAccessLevel(st, 10);
    r.access_issues_submit = columnAccessLevel(st, 11);
    r.access_issues_comment = columnAccessLevel(st, 12);
    r.access_readme = columnAccessLevel(st, 13);
    return r;
}

static Result<PersonalToken> decodePersonalTokenRow(Statement& st, Mr mr) {
    PersonalToken t(mr);
    t.id = TRY(columnInt(st, 0));
    t.uuid = TRY(decodeUlid(st));
    t.agent = TRY(columnInt(st, 2));
    t.label.assign(TRY(columnTextView(st, 3)));
    t.secret.assign(TRY(columnTextView(st, 4)));
    t.created_on = TRY(columnDateTime(st, 5));
    t.last_updated = TRY(columnDateTime(st, 6));
    t.lookup.assign(TRY(columnTextView(st, 7)));
    return t;
}

static Result<Setting> decodeSettingRow(Statement& st, Mr mr) {
    Setting s(mr);
    s.id = TRY(columnInt(st, 0));
    s.uuid = TRY(decodeUlid(st));
    s.key.assign(TRY(columnTextView(st, 2)));
    s.value.assign(TRY(columnTextView(st, 3)));
    s.last_updated = TRY(columnDateTime(st, 4));
    return s;
}

Result<User> readUserRow(Statement& st, Mr mr) {
    return namedIfUnreadable(decodeUserRow(st, mr), st, "users", 4);
}

Result<Session> readSessionRow(Statement& st, Mr mr) {
    // Sessions have no name column, so -1 leaves the message with the id alone and keeps ip_hash
    // out of the log.
    return namedIfUnreadable(decodeSessionRow(st, mr), st, "sessions", -1);
}

Result<Repository> readRepositoryRow(Statement& st, Mr mr) {
    return namedIfUnreadable(decodeRepositoryRow(st, mr), st, "repositories", 4);
}

Result<PersonalToken> readPersonalTokenRow(Statement& st, Mr mr) {
    // Index 3 is the label. This number must follow the label if the columns move, because the
    // neighbouring index 4 is the secret, and whatever is named here is written to the log.
    return namedIfUnreadable(decodePersonalTokenRow(st, mr), st, "personal_tokens", 3);
}

Result<Setting> readSettingRow(Statement& st, Mr mr) {
    // Index 2 is the key; the value, at 3, is not logged.
    return namedIfUnreadable(decodeSettingRow(st, mr), st, "settings", 2);
}

// --- settings

Result<std::optional<Setting>> byKeySettings(std::string_view key, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_SETTINGS_COLUMNS " from \"settings\" where \"key\" = ?", {key},
                 [&](Statement& st) { return readSettingRow(st, mr); });
}

Result<std::optional<std::pmr::string>> getSetting(std::string_view key, Mr mr) {
    SpanScope span(MK_HERE);
    auto row = TRY(byKeySettings(key, mr));
    // No row and an empty value are different answers: a missing key gives an empty optional,
    // while a stored "" gives an optional holding an empty string.
    if (!row) return std::optional<std::pmr::string>();
    return std::optional<std::pmr::string>(std::move(row->value));
}

Result<Setting> createSetting(std::string_view key, std::string_view value, Mr mr) {
    SpanScope span(MK_HERE);
    // Does not look whether the key already has a row. getOrPutSetting makes that check inside its
    // own transaction before it calls this.
    return inWriteTransaction([&]() -> Result<Setting> {
        Setting s(mr);
        s.key.assign(key);
        s.value.assign(value);
        s.uuid = newUlid();
        s.last_updated = nowInZone();
        s.id = TRY(nextId("select id from \"settings\" order by id desc limit 1"));
        TRY(exec("insert into \"settings\" (" MK_SETTINGS_COLUMNS ") values (?, ?, ?, ?, ?)",
                 {s.id, s.uuid, s.key, s.value, s.last_updated}));
        return s;
    });
}

Result<std::pmr::string> getOrPutSetting(std::string_view key, std::string_view fallback, Mr mr) {
    SpanScope span(MK_HERE);
    // The usual case, a key that already exists, is answered here without taking the write lock.
    if (auto got = TRY(getSetting(key, mr))) return std::move(*got);
    // Looked up again under the write lock: two servers starting on one new
    // file must not both make the row.
    return inWriteTransaction([&]() -> Result<std::pmr::string> {
        if (auto got = TRY(getSetting(key, mr))) return std::move(*got);
        // createSetting calls inWriteTransaction again while this one is open, so this code
        // depends on a nested call being allowed on the same connection.
        TRY(createSetting(key, fallback, mr));
        return std::pmr::string(fallback, mr);
    });
}

Status putSettingValue(std::string_view key, std::string_view value) {
    SpanScope span(MK_HERE);
    // The row is looked up first because an update that matches nothing is no error in SQL;
    // without the lookup, a missing key would pass for a stored value.
    auto row = TRY(byKeySettings(key));
    if (!row) return Error::Unexpected;  // callers make the row first
    // No transaction is opened here, so the two updates stand or fall together only when the
    // caller runs them inside one.
    TRY(exec("update \"settings\" set \"value\" = ? where id = ?", {value, row->id}));
    TRY(exec("update \"settings\" set \"last_updated\" = ? where id = ?", {nowInZone(), row->id}));
    return {};
}

// --- sessions

Result<std::optional<Session>> byKeySessions(uint64_t id, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_SESSIONS_COLUMNS " from \"sessions\" where \"id\" = ?", {id},
                 [&](Statement& st) { return readSessionRow(st, mr); });
}

Result<Session> createSession(uint64_t user, std::string_view ipHash, Mr mr) {
    SpanScope span(MK_HERE);
    return inWriteTransaction([&]() -> Result<Session> {
        Session s(mr);
        s.user = user;
        s.ip_hash.assign(ipHash);
        s.uuid = newUlid();
        s.last_updated = nowInZone();
        // The id is taken as late as possible but still inside the transaction; picked before it,
        // another connection could insert the same id first.
        s.id = TRY(nextId("select id from \"sessions\" order by id desc limit 1"));
        TRY(exec("insert into \"sessions\" (" MK_SESSIONS_COLUMNS ") values (?, ?, ?, ?, ?)",
                 {s.id, s.uuid, s.user, s.ip_hash, s.last_updated}));
        return s;
    });
}

Status deleteSessionsById(uint64_t id) {
    SpanScope span(MK_HERE);
    return exec("delete from \"sessions\" where \"id\" = ?", {id});
}

// --- users

Result<std::optional<User>> byKeyUsers(uint64_t id, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_USERS_COLUMNS " from \"users\" where \"id\" = ?", {id},
                 [&](Statement& st) { return readUserRow(st, mr); });
}

Result<std::optional<User>> byKeyUsersName(std::string_view name, Mr mr) {
    SpanScope span(MK_HERE);
    // Names are not unique and the statement gives no order, so among several users of one name it
    // is not settled which is returned. Use byKeyAllUsersName where each of them counts.
    return first("select " MK_USERS_COLUMNS " from \"users\" where \"name\" = ?", {name},
                 [&](Statement& st) { return readUserRow(st, mr); });
}

Result<std::pmr::vector<User>> byKeyAllUsersName(std::string_view name, Mr mr) {
    SpanScope span(MK_HERE);
    // `mr` goes both to the row reader and to `collect`: the texts and the vector holding them
    // draw on the caller's resource, which must therefore outlive the result.
    return collect("select " MK_USERS_COLUMNS " from \"users\" where \"name\" = ? order by id asc", {name},
                   [&](Statement& st) { return readUserRow(st, mr); }, mr);
}

Result<std::optional<User>> byProviderSnowflakeUsers(std::string_view provider, std::string_view snowflake, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_USERS_COLUMNS " from users where provider = ? and snowflake = ?", {provider, snowflake},
                 [&](Statement& st) { return readUserRow(st, mr); });
}

namespace {

// Fills and inserts a users row; call inside inWriteTransaction.
Result<User> insertUser(std::string_view provider, std::string_view snowflake, std::string_view name, Mr mr) {
    // Does not check that the provider and snowflake are new; findOrCreateUser does so before
    // calling, and createUser leaves it to its own caller.
    User u(mr);
    u.provider.assign(provider);
    u.snowflake.assign(snowflake);
    u.name.assign(name);
    u.uuid = newUlid();
    u.joined_on = nowInZone();
    u.last_updated = nowInZone();
    u.id = TRY(nextId("select id from \"users\" order by id desc limit 1"));
    TRY(exec("insert into \"users\" (" MK_USERS_COLUMNS ") values (?, ?, ?, ?, ?, ?, ?)",
             {u.id, u.uuid, u.provider, u.snowflake, u.name, u.joined_on, u.last_updated}));
    return u;
}

}  // namespace

Result<User> createUser(std::string_view provider, std::string_view snowflake, std::string_view name, Mr mr) {
    SpanScope span(MK_HERE);
    return inWriteTransaction([&] { return insertUser(provider, snowflake, name, mr); });
}

Result<User> findOrCreateUser(std::string_view provider, std::string_view snowflake, std::string_view name,
                              bool* created, Mr mr) {
    SpanScope span(MK_HERE);
    // Cleared first, so the flag reads false on the early return and on every error before an
    // insert.
    if (created != nullptr) *created = false;
    // Outside the transaction first: a returning user, the common case,
    // never waits for other connections' writes.
    if (auto found = TRY(byProviderSnowflakeUsers(provider, snowflake, mr))) return std::move(*found);
    return inWriteTransaction([&]() -> Result<User> {
        // Another connection may have inserted the user between the first lookup and the moment
        // the write lock was gained. Such a user is returned with the name already stored; `name`
        // is used only for a new row.
        if (auto found = TRY(byProviderSnowflakeUsers(provider, snowflake, mr))) return std::move(*found);
        User u = TRY(insertUser(provider, snowflake, name, mr));
        // Set before inWriteTransaction has finished, so the flag means something only when the
        // whole call succeeds.
        if (created != nullptr) *created = true;
        return u;
    });
}

Status updateUsersName(uint64_t id, std::string_view name) {
    SpanScope span(MK_HERE);
    // An id without a row changes nothing and is not reported, unlike putSettingValue, which looks
    // for its row first.
    TRY(exec("update \"users\" set \"name\" = ? where id = ?", {name, id}));
    TRY(exec("update \"users\" set \"last_updated\" = ? where id = ?", {nowInZone(), id}));
    return {};
}

// --- repositories

Result<std::optional<Repository>> byKeyRepositories(std::string_view name, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_REPOSITORIES_COLUMNS " from \"repositories\" where \"name\" = ?", {name},
                 [&](Statement& st) { return readRepositoryRow(st, mr); });
}

Result<std::optional<Repository>> byIdRepositories(uint64_t id, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_REPOSITORIES_COLUMNS " from \"repositories\" where \"id\" = ?", {id},
                 [&](Statement& st) { return readRepositoryRow(st, mr); });
}

Result<std::pmr::vector<Repository>> byKeyAllRepositoriesOwner(uint64_t owner, Mr mr) {
    SpanScope span(MK_HERE);
    return collect("select " MK_REPOSITORIES_COLUMNS " from \"repositories\" where \"owner\" = ? order by id asc",
                   {owner}, [&](Statement& st) { return readRepositoryRow(st, mr); }, mr);
}

Result<std::pmr::vector<Repository>> allRepositories(Mr mr) {
    SpanScope span(MK_HERE);
    return collect("select " MK_REPOSITORIES_COLUMNS " from \"repositories\" order by id asc", {},
                   [&](Statement& st) { return readRepositoryRow(st, mr); }, mr);
}

Result<std::pmr::vector<std::pmr::string>> allRepositoryNames(Mr mr) {
    SpanScope span(MK_HERE);
    return collect("select \"name\" from \"repositories\" order by id asc", {},
                   [&](Statement& st) { return columnText(st, 0, mr); }, mr);
}

namespace {

// `texts` as a JSON array of strings, for json_each: one bound value
// however many names a check weighs.
std::string jsonStrings(const std::vector<std::string>& texts) {
    // The names "a" and b"c come out as ["a","b\"c"]. An empty list gives [], from which json_each
    // yields no rows, so no name matches.
    std::string out = "[";
    for (const std::string& text : texts) {
        // The text is longer than the opening bracket as soon as one element is written, even an
        // empty one, since that adds two quotes; a comma is therefore due before every element but
        // the first.
        if (out.size() > 1) out += ',';
        out += '"';
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[(c >> 4) & 0xf];
                out += kHex[c & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

Result<bool> repositoryNameTaken(const std::vector<std::string>& names, std::string_view below,
                                 std::string_view alsoBelow) {
    SpanScope span(MK_HERE);
    // A name below folder f lies between f + "/" and f + "0", "0" being the
    // byte after "/": each range is one seek in the names' index.
    const std::string list = jsonStrings(names);
    // For the folder "a" the range runs from "a/" up to but not including "a0": "a/x" and "a/x/y"
    // lie in it, while "a" itself and "ab" do not. A caller to whom the folder's own name matters
    // has to put it in `names`.
    const std::string from = strCat(below, "/"), to = strCat(below, "0");
    const std::string alsoFrom = strCat(alsoBelow, "/"), alsoTo = strCat(alsoBelow, "0");
    // The numbered parameters match the bound list by position: ?1 is the JSON array, ?2 and ?3
    // the first range, ?4 and ?5 the second. The three tests are joined by "or", so the answer is
    // a single 1 or 0.
    auto taken = TRY(first("select exists (select 1 from \"repositories\" where \"name\" in "
                           "(select \"value\" from json_each(?1))) "
                           "or exists (select 1 from \"repositories\" where \"name\" >= ?2 and \"name\" < ?3) "
                           "or exists (select 1 from \"repositories\" where \"name\" >= ?4 and \"name\" < ?5)",
                           {list, from, to, alsoFrom, alsoTo}, [](Statement& st) { return columnInt(st, 0); }));
    return taken && *taken != 0;
}

Result<Repository> createRepository(const Repository& fields, Mr mr) {
    // With no nameFree the check is skipped, so a successful result always holds a row and the
    // double dereference below is sound. It also means that this function does not itself look
    // whether the name is in use.
    Result<std::optional<Repository>> r = createRepositoryIfFree(fields, nullptr, mr);
    if (!r.ok()) return r.error();
    return std::move(**r);
}

Result<std::optional<Repository>> createRepositoryIfFree(const Repository& fields,
                                                         Result<bool> (*nameFree)(std::string_view name), Mr mr) {
    SpanScope span(MK_HERE);
    // Copied field by field so that the texts land in `mr`, wherever those of `fields` live. The
    // id, uuid and times of `fields` are ignored. A new column of Repository has to be added here
    // as well, or new rows silently get its default.
    Repository r(mr);
    r.owner = fields.owner;
    r.name.assign(fields.name);
    r.description.assign(fields.description);
    r.access_git_webui = fields.access_git_webui;
    r.access_git_proto = fields.access_git_proto;
    r.access_git_proto_push = fields.access_git_proto_push;
    r.access_issues = fields.access_issues;
    r.access_issues_submit = fields.access_issues_submit;
    r.access_issues_comment = fields.access_issues_comment;
    r.access_readme = fields.access_readme;
    return inWriteTransaction([&]() -> Result<std::optional<Repository>> {
        // Checked again under the write lock: two creations that both
        // passed the caller's check ("x" twice, or "x" and "x.git"), through
        // this server or another, must not both make a row.
        if (nameFree) {
            const bool free = TRY(nameFree(r.name));
            // A taken name is an ordinary outcome, not an error: the result succeeds and holds an
            // empty optional, which callers must tell apart from a failure.
            if (!free) return std::optional<Repository>{};
        }
        r.uuid = newUlid();
        r.created_on = nowInZone();
        r.last_updated = nowInZone();
        r.id = TRY(nextId("select id from \"repositories\" order by id desc limit 1"));
        // Fourteen columns, fourteen placeholders and fourteen values in the macro's order.
        // Several neighbours are access levels of one type, so two of them swapped would still
        // compile and would store the wrong permissions.
        TRY(exec("insert into \"repositories\" (" MK_REPOSITORIES_COLUMNS
                 ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {r.id, r.uuid, r.owner, r.created_on, r.name, r.description, r.access_git_webui,
                  r.access_git_proto, r.last_updated, r.access_git_proto_push, r.access_issues,
                  r.access_issues_submit, r.access_issues_comment, r.access_readme}));
        return std::optional<Repository>{std::move(r)};
    });
}

namespace {

// The settings form's columns, each set and compared with its bound value:
// a row that holds them all already is not updated, so the update trigger
// of the change count does not fire, and last_updated keeps its time.
#define MK_SETTINGS_SET                                                                              \
    "\"description\" = ?1, \"access_readme\" = ?2, \"access_git_webui\" = ?3, "                 \
    "\"access_git_proto\" = ?4, \"access_git_proto_push\" = ?5, \"last_updated\" = ?6"
// "is not" also compares NULL: with "<>" a NULL column would give NULL rather than true, and the
// row would be skipped although it differs. "last_updated" is left out on purpose, since the new
// time nearly always differs and every save would then count as a change.
#define MK_SETTINGS_DIFFER                                                                           \
    "\"description\" is not ?1 or \"access_readme\" is not ?2 or \"access_git_webui\" is not ?3 " \
    "or \"access_git_proto\" is not ?4 or \"access_git_proto_push\" is not ?5"

// The name is written only by a rename: a save that keeps it must not
// write back a name another server has changed since the form was read.
constexpr std::string_view kStoreSettings =
    "update \"repositories\" set " MK_SETTINGS_SET " where \"id\" = ?7 and (" MK_SETTINGS_DIFFER ")";
// Numbered parameters let one bound value serve both the set list and the comparison. ?1 to ?7
// mean the same in both statements and ?8 is the new name, so the value lists in
// storeRepositorySettings must keep that order. Comparing the name as well lets a rename go
// through when no other setting differs.
constexpr std::string_view kStoreSettingsRenamed = "update \"repositories\" set " MK_SETTINGS_SET
                                                   ", \"name\" = ?8 where \"id\" = ?7 and (" MK_SETTINGS_DIFFER
                                                   " or \"name\" is not ?8)";

}  // namespace

Result<bool> storeRepositorySettings(uint64_t id, std::optional<std::string_view> rename,
                                     const RepositorySettings& settings,
                                     Result<bool> (*nameFree)(std::string_view name)) {
    SpanScope span(MK_HERE);
    return inWriteTransaction([&]() -> Result<bool> {
        const DateTime now = nowInZone();
        if (!rename) {
            TRY(exec(kStoreSettings, {settings.description, settings.access_readme, settings.access_git_webui,
                                      settings.access_git_proto, settings.access_git_proto_push, now, id}));
            // True means that the name was no obstacle, not that something was written: a row that
            // already held these values, or an id without a row, also ends here.
            return true;
        }
        // Under the write lock, as a creation checks: the stored names read
        // here are every server's, and none can change before the update.
        if (nameFree && !TRY(nameFree(*rename))) return false;
        // The row is fetched only to learn whether it exists, so its texts go into a local
        // resource that is released on return.
        std::pmr::monotonic_buffer_resource scratch;
        // This runs even without nameFree. It also finds the row being edited: if `rename` equals
        // the name row `id` already has, the answer is false and none of the settings are stored.
        // Callers pass `rename` only when the name really changes.
        if (TRY(byKeyRepositories(*rename, &scratch))) return false;
        TRY(exec(kStoreSettingsRenamed, {settings.description, settings.access_readme, settings.access_git_webui,
                                         settings.access_git_proto, settings.access_git_proto_push, now, id,
                                         *rename}));
        return true;
    });
}

Status deleteRepositoriesById(uint64_t id) {
    SpanScope span(MK_HERE);
    // Removes the row alone; the repository's directory is not touched here.
    return exec("delete from \"repositories\" where \"id\" = ?", {id});
}

Status updateColumnRepositoriesLastUpdated(uint64_t id, const DateTime& at) {
    SpanScope span(MK_HERE);
    // Writes the time it is given and nothing else. The single-column updates below call it after
    // their own statement, so each of them updates the row twice.
    return exec("update \"repositories\" set \"last_updated\" = ? where id = ?", {at, id});
}

Status updateRepositoriesDescription(uint64_t id, std::string_view description) {
    SpanScope span(MK_HERE);
    // Unlike storeRepositorySettings, this writes without comparing: storing the description a row
    // already has still updates it and moves last_updated on. The access level updates below work
    // the same way.
    TRY(exec("update \"repositories\" set \"description\" = ? where id = ?", {description, id}));
    return updateColumnRepositoriesLastUpdated(id, nowInZone());
}

Status updateRepositoriesAccessGitWebui(uint64_t id, AccessLevel level) {
    SpanScope span(MK_HERE);
    TRY(exec("update \"repositories\" set \"access_git_webui\" = ? where id = ?", {level, id}));
    return updateColumnRepositoriesLastUpdated(id, nowInZone());
}

Status updateRepositoriesAccessGitProto(uint64_t id, AccessLevel level) {
    SpanScope span(MK_HERE);
    TRY(exec("update \"repositories\" set \"access_git_proto\" = ? where id = ?", {level, id}));
    return updateColumnRepositoriesLastUpdated(id, nowInZone());
}

Status updateRepositoriesAccessGitProtoPush(uint64_t id, AccessLevel level) {
    SpanScope span(MK_HERE);
    TRY(exec("update \"repositories\" set \"access_git_proto_push\" = ? where id = ?", {level, id}));
    return updateColumnRepositoriesLastUpdated(id, nowInZone());
}

Status updateRepositoriesAccessReadme(uint64_t id, AccessLevel level) {
    SpanScope span(MK_HERE);
    TRY(exec("update \"repositories\" set \"access_readme\" = ? where id = ?", {level, id}));
    return updateColumnRepositoriesLastUpdated(id, nowInZone());
}

// --- personal_tokens

Result<std::optional<PersonalToken>> byKeyPersonalTokens(uint64_t id, Mr mr) {
    SpanScope span(MK_HERE);
    return first("select " MK_PERSONAL_TOKENS_COLUMNS " from \"personal_tokens\" where \"id\" = ?", {id},
                 [&](Statement& st) { return readPersonalTokenRow(st, mr); });
}

Result<std::pmr::vector<PersonalToken>> byKeyAllPersonalTokens(uint64_t agent, Mr mr) {
    SpanScope span(MK_HERE);
    return collect("select " MK_PERSONAL_TOKENS_COLUMNS
                   " from \"personal_tokens\" where \"agent\" = ? order by id asc",
                   {agent}, [&](Statement& st) { return readPersonalTokenRow(st, mr); }, mr);
}

namespace {

// Fills and inserts the row; call inside inWriteTransaction.
Result<PersonalToken> insertPersonalToken(uint64_t agent, std::string_view label, std::string_view secret,
                                          std::string_view lookup, Mr mr) {
    // `secret` and `lookup` are stored exactly as passed. No cap is checked here;
    // createPersonalTokenUnderCap does that before calling.
    PersonalToken t(mr);
    t.agent = agent;
    t.label.assign(label);
    t.secret.assign(secret);
    t.lookup.assign(lookup);
    t.uuid = newUlid();
    t.created_on = nowInZone();
    t.last_updated = nowInZone();
    t.id = TRY(nextId("select id from \"personal_tokens\" order by id desc limit 1"));
    TRY(exec("insert into \"personal_tokens\" (" MK_PERSONAL_TOKENS_COLUMNS ") values (?, ?, ?, ?, ?, ?, ?, ?)",
             {t.id, t.uuid, t.agent, t.label, t.secret, t.created_on, t.last_updated, t.lookup}));
    return t;
}

}  // namespace

Result<PersonalToken> createPersonalToken(uint64_t agent, std::string_view label, std::string_view secret,
                                          std::string_view lookup, Mr mr) {
    SpanScope span(MK_HERE);
    return inWriteTransaction([&] { return insertPersonalToken(agent, label, secret, lookup, mr); });
}

Result<std::optional<PersonalToken>> createPersonalTokenUnderCap(uint64_t agent, std::string_view label,
                                                                 std::string_view secret, std::string_view lookup,
                                                                 uint64_t cap, Mr mr) {
    SpanScope span(MK_HERE);
    // The count is read under the write lock, so creations at once, through
    // any server, cannot pass the cap together.
    return inWriteTransaction([&]() -> Result<std::optional<PersonalToken>> {
        // With a cap of 10, a user holding nine tokens gets the tenth, and one holding ten gets an
        // empty optional. A cap of 0 refuses every creation.
        if (TRY(countPersonalTokens(agent)) >= cap) return std::optional<PersonalToken>();
        return std::optional<PersonalToken>(TRY(insertPersonalToken(agent, label, secret, lookup, mr)));
    });
}

Result<uint64_t> countPersonalTokens(uint64_t agent) {
    SpanScope span(MK_HERE);
    // Counts the agent's rows, where sizeTable would give the largest id. count(*) yields one row
    // even when nothing matches, so an agent without tokens gets 0 from the query itself.
    auto n = TRY(first("select count(*) from \"personal_tokens\" where \"agent\" = ?", {agent},
                       [](Statement& st) { return columnInt(st, 0); }));
    return n.value_or(0);
}

Status updatePersonalTokensLastUpdated(uint64_t id, const DateTime& at) {
    SpanScope span(MK_HERE);
    return exec("update \"personal_tokens\" set \"last_updated\" = ? where id = ?", {at, id});
}

Status updatePersonalTokensLookup(uint64_t id, std::string_view lookup) {
    SpanScope span(MK_HERE);
    // Leaves last_updated as it is, unlike the repository updates, so filling in a lookup does not
    // change the token's recorded time.
    return exec("update \"personal_tokens\" set \"lookup\" = ? where id = ?", {lookup, id});
}

Status deletePersonalTokensById(uint64_t id) {
    SpanScope span(MK_HERE);
    return exec("delete from \"personal_tokens\" where \"id\" = ?", {id});
}

Result<uint64_t> sizeTable(std::string_view table) {
    SpanScope span(MK_HERE);
    // SQL cannot bind a table name as a parameter, so each known name selects its own fixed
    // statement and the argument never becomes part of the SQL. A table holding ids 1, 2 and 7
    // gives 7.
    if (table == "sessions") return largestId("select id from \"sessions\" order by id desc limit 1");
    if (table == "users") return largestId("select id from \"users\" order by id desc limit 1");
    if (table == "repositories") return largestId("select id from \"repositories\" order by id desc limit 1");
    if (table == "personal_tokens") return largestId("select id from \"personal_tokens\" order by id desc limit 1");
    if (table == "settings") return largestId("select id from \"settings\" order by id desc limit 1");
    // An unknown table is an error and not 0, which would look like an empty table. A newly added
    // table needs its own line above.
    return Error::Unexpected;
}

}  // namespace mk
