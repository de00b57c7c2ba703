#include "repo/repo_names.h"

#include <array>
#include <memory_resource>
#include <set>
#include <unordered_set>

#include "repo/mirrors.h"
#include "repo/repo_map.h"
#include "storage/model.h"
#include "support/log.h"
#include "support/options.h"
#include "support/strings.h"

namespace mk {

std::optional<std::vector<std::string_view>> repoPathSegments(std::string_view path) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t slash = path.find('/');
        std::string_view seg = path.substr(0, slash);
        if (seg.empty()) return std::nullopt;
        out.push_back(seg);
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

namespace {

// Whether `name` is `prefix`, or lies below it as a folder.
bool atOrBelow(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    return name.size() == prefix.size() || name[prefix.size()] == '/';
}

// Whether `name` is `base` + ".git", or lies below it as a folder: the
// address "/<base>.git" finds `name` first. Made without a copy, since every
// rebuild asks it of each owned row beside each mirror.
bool atOrBelowGitOf(std::string_view name, std::string_view base) {
    if (base.empty() || !name.starts_with(base)) return false;
    return atOrBelow(name.substr(base.size()), ".git");
}

}  // namespace

bool repoNameFreeAmong(std::string_view path, const std::vector<std::string>& taken) {
    if (!repoPathSegments(path)) return false;
    for (const std::string& other : taken) {
        // The name itself, a repository on its way, a repository below it.
        if (atOrBelow(path, other) || atOrBelow(other, path)) return false;
        // Its own ".git" address would find `other`, or a folder holding it.
        if (atOrBelowGitOf(other, path)) return false;
        // A segment "x.git" of the name would find the router before the
        // repository `other` = "x" does, with all below it.
        if (atOrBelowGitOf(path, other)) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> gitAddressClashes(const std::vector<std::string>& names) {
    const std::unordered_set<std::string_view> all(names.begin(), names.end());
    std::set<std::pair<std::string_view, std::string_view>> seen;
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : names) {
        // Each leading run of whole segments ending in ".git" is the Git
        // address of the name before that ".git", if one is stored.
        const std::string_view whole = name;
        for (size_t end = whole.find('/');; end = whole.find('/', end + 1)) {
            const std::string_view lead = whole.substr(0, end);
            if (lead.size() > 4 && lead.ends_with(".git")) {
                const std::string_view owner = lead.substr(0, lead.size() - 4);
                if (all.contains(owner) && seen.emplace(owner, whole).second) out.emplace_back(owner, whole);
            }
            if (end == std::string_view::npos) break;
        }
    }
    return out;
}

Status warnStoredAddressClashes() {
    std::pmr::monotonic_buffer_resource scratch;
    std::pmr::vector<std::pmr::string> stored = TRY(allRepositoryNames(&scratch));
    std::vector<std::string> names(stored.begin(), stored.end());
    // Rows an earlier build let through. Both stay served as they are, so
    // nobody loses a repository at an upgrade; the line is for the operator,
    // since only each owner may rename their own.
    for (const auto& [owner, taker] : gitAddressClashes(names))
        log::warningIn("repo", "repository '", taker, "' takes the Git address of repository '", owner, "' (/", owner,
                       ".git): rename one of them");
    return {};
}

namespace {

// What `path` clashes with, by the rules of repoNameFreeAmong: a
// repository named one of `exact`, or any strictly below one of `below` (a
// repository at a `below` name is in `exact`: the rows are asked for those
// by name).
//   - path itself, and each repository on its way (a prefix ending before
//     a "/");
//   - each "x" whose Git address a segment "x.git" of path would take (a
//     prefix ending before ".git" and then "/" or the end);
//   - at or below path, and at or below path + ".git", whose address path's
//     own ".git" address would be.
struct Clashes {
    std::vector<std::string> exact;
    std::array<std::string, 2> below;
};

Clashes clashesOf(std::string_view path) {
    Clashes c;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') c.exact.emplace_back(path.substr(0, i));
        if (atOrBelow(path.substr(i), ".git")) c.exact.emplace_back(path.substr(0, i));
    }
    c.below = {std::string(path), strCat(path, ".git")};
    c.exact.push_back(c.below[1]);
    return c;
}

}  // namespace

Result<bool> repoNameFree(std::string_view path) {
    if (!repoPathSegments(path)) return false;
    std::vector<std::string> mirrors;
    for (const std::string& value : options().list("mirror")) {
        // Start-up has refused every value without a comma.
        if (std::optional<MirrorValue> parts = splitMirrorValue(value)) mirrors.emplace_back(parts->name);
    }
    if (!repoNameFreeAmong(path, mirrors)) return false;
    const Clashes c = clashesOf(path);
    const RepoMap& map = rootRepoMap();
    for (const std::string& name : c.exact)
        if (entryAt(map, name) != nullptr) return false;
    // lookupMapPath also refuses a repository on the way, but each of those
    // is in `exact`, looked up just above.
    for (const std::string& name : c.below)
        if (!lookupMapPath(map, name)) return false;
    return !TRY(repositoryNameTaken(c.exact, c.below[0], c.below[1]));
}

}  // namespace mk
