/*
 * Keeps options by name in two vectors, single values in one and repeatable lists in the other,
 * and finds them by linear scan. Names are registered first, since both passes fill only entries
 * that exist. The command-line pass belongs after the environment pass: it overwrites single
 * values and appends to lists. Readers then see an empty single value as absent, while empty list
 * entries are kept.
 */
#include "support/options.h"

#include "support/strings.h"

#include <cstring>

namespace mk {

void OptionMap::addOption(std::string_view name) {
    // Names must be unique: with a duplicate, commandLinePass would fill the last match while
    // getOption reads the first.
    for (auto& [n, v] : single_) MK_ASSERT(n != name);
    single_.emplace_back(std::string(name), std::string());
}

void OptionMap::addListOption(std::string_view name) {
    for (auto& [n, v] : lists_) MK_ASSERT(n != name);
    lists_.emplace_back(std::string(name), std::vector<std::string>());
}

std::string envName(std::string_view option) {
    std::string out(option);
    for (char& c : out) {
        if (c == '-') c = '_';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

const char* findEnv(const char* const* envp, std::string_view name) {
    if (envp == nullptr) return nullptr;
    for (; *envp != nullptr; ++envp) {
        std::string_view entry(*envp);
        // The size test comes first so that entry[name.size()] exists; the '=' test keeps PORT
        // from matching "PORTAL=1".
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return *envp + name.size() + 1;
    }
    return nullptr;
}

Status OptionMap::environmentPass(const char* const* envp) {
    for (auto& [name, value] : single_) {
        // An unset variable leaves the value as it was; one set to "" overwrites it.
        if (const char* v = findEnv(envp, envName(name))) value = v;
    }
    for (auto& [name, values] : lists_) {
        std::string base = envName(name);
        for (unsigned i = 1;; ++i) {
            std::string var = strCat(base, '_', i);
            // The limit is on the variable's name, not its value; entries already appended stay in
            // the list on this return.
            if (var.size() > 63) return Error::NoSpaceLeft;
            const char* v = findEnv(envp, var);
            if (v == nullptr) break;
            values.emplace_back(v);
        }
    }
    return {};
}

Result<OptionMap::ArgOutcome> OptionMap::commandLinePass(int argc, const char* const* argv,
                                                         std::string* bad) {
    // Arguments go in pairs after the program's name, so `i` lands on names only and a value is
    // never tested for "--". A failure part way leaves the earlier pairs applied.
    for (int i = 1; i < argc;) {
        std::string_view arg(argv[i]);
        if (arg.size() < 2 || !arg.starts_with("--")) return Error::BadFlag;
        std::string_view name = arg.substr(2);
        std::string* single = nullptr;
        std::vector<std::string>* list = nullptr;
        for (auto& [n, v] : single_)
            if (n == name) single = &v;
        if (single == nullptr)
            for (auto& [n, v] : lists_)
                if (n == name) list = &v;
        if (single == nullptr && list == nullptr) {
            if (bad != nullptr) *bad = std::string(arg);
            return ArgOutcome::Unrecognized;
        }
        if (i + 1 >= argc) {
            if (bad != nullptr) *bad = std::string(arg);
            return Error::MissingValue;
        }
        if (single != nullptr) *single = argv[i + 1];
        else list->emplace_back(argv[i + 1]);
        i += 2;
    }
    return ArgOutcome::Ok;
}

// The view borrows the stored string, so a later change to that option or a deinit can invalidate
// it.
std::optional<std::string_view> OptionMap::getOption(std::string_view name) const {
    for (auto& [n, v] : single_)
        if (n == name) {
            if (v.empty()) return std::nullopt;
            return std::string_view(v);
        }
    return std::nullopt;
}

bool optionTextIsTrue(std::string_view text) {
    if (text.empty()) return false;
    if (text == "true") return true;
    // A binary number that must fit in one bit.
    size_t ones = 0;
    for (char c : text) {
        if (c == '1') ++ones;
        else if (c != '0') return false;
    }
    // A single 1 in the last place means the value 1: "01" passes, "10" ends in 0 and "11" counts
    // two.
    return ones == 1 && text.back() == '1';
}

bool OptionMap::getOptionBool(std::string_view name) const {
    auto v = getOption(name);
    return v && optionTextIsTrue(*v);
}

const std::vector<std::string>& OptionMap::list(std::string_view name) const {
    for (auto& [n, v] : lists_)
        if (n == name) return v;
    static const std::vector<std::string> empty;
    return empty;
}

void OptionMap::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : single_)
        if (n == name) {
            v = value;
            return;
        }
    MK_ASSERT(false && "unregistered option");
}

// Drops the registrations with the values, so a later pass fills nothing until options are
// registered again.
void OptionMap::deinit() {
    single_.clear();
    lists_.clear();
}

// Expects a map without these names: a second call on it would fail addOption's assertion at
// "port".
void registerServerOptions(OptionMap& o) {
    for (const char* name : {"port", "datadir", "session-secret", "database-type", "database-url",
                             "nproc", "otel-exporter-otlp-traces-endpoint", "domain", "analytics",
                             "ci", "server-title", "server-description"})
        o.addOption(name);
    o.addListOption("mirror");
    for (const char* name : {"mirrors-fetch-on-startup", "mirrors-disable-clone",
                             "mirrors-disable-pull-poll", "oauth2-client", "mirrordir", "owneddir", "trusted-proxy",
                             "costly-places", "costly-share", "costly-page-wait", "costly-transfer-wait",
                             "costly-client-waiting", "costly-waiting-bytes"})
        o.addOption(name);
}

OptionMap& options() {
    static OptionMap map;
    return map;
}

}  // namespace mk
