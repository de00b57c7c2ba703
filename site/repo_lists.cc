/*
 * Turns the repository map into the lists that pages show, and resolves a path to its entry. Both
 * collecting functions walk the folders depth first and add to one tally of entries looked at;
 * collectRepoList filters by viewer and joins owners from a cache, while collectOwnedEntries picks
 * by owner and leaves visibility to its caller. Owner pointers in the rows refer into the cache
 * and collected entries into the map, so both must outlive the results.
 */
#include "site/repo_lists.h"

#include <algorithm>
#include <atomic>

#include "accounts/access.h"
#include "tracing/trace.h"

namespace mk {

namespace {
std::atomic<uint64_t> gEntriesWalked{0};
}  // namespace

RepoListCounts repoListCounts() { return RepoListCounts{gEntriesWalked.load(std::memory_order_relaxed)}; }

bool listVisible(AccessLevel level, const User* viewer, uint64_t owner) {
    return canShowLevel(level, viewer, static_cast<int64_t>(owner));
}

std::optional<RepoListHead> listHead(const RepoEntry& entry) {
    if (!entry.head_commit) return std::nullopt;
    return RepoListHead{{entry.head_commit->at}};
}

// The same prefix goes down unchanged through the recursion, because an entry's name is its full
// path: with prefix "z/" the entry "z/a/b" is listed as "a/b". Rows already appended stay in
// `list` when an error ends the walk.
Status collectRepoList(std::pmr::memory_resource& mem, std::pmr::vector<RepoListEntry>& list, UserCache& users,
                       std::string_view prefix, const RepoMap& folder, const User* viewer) {
    SpanScope span(MK_HERE);
    for (const auto& slot : folder.slots) {
        const RepoNode& node = slot->node;
        if (node.isFolder()) {
            TRY(collectRepoList(mem, list, users, prefix, *std::get<0>(node.payload), viewer));
            continue;
        }
        const RepoEntry& entry = node.entry();
        gEntriesWalked.fetch_add(1, std::memory_order_relaxed);
        if (!listVisible(entry.access_git_webui, viewer, entry.owner)) continue;
        RepoListEntry row;
        std::string_view name = entry.name;
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
        row.name = name;
        row.description = entry.description;
        row.access = entry.access_git_webui;
        if (!entry.isMirror()) {
            auto it = users.find(entry.owner);
            if (it == users.end()) {
                std::optional<User> user = TRY(byKeyUsers(entry.owner, &mem));
                // An owner row gone missing: the entry is listed without an
                // owner rather than the page failing for everybody.
                if (user) it = users.emplace(entry.owner, std::move(*user)).first;
            }
            // An unordered_map does not move its elements when it grows, so pointers handed to
            // earlier rows stay valid while later owners are added.
            if (it != users.end()) row.owner = &it->second;
        }
        row.head = listHead(entry);
        list.push_back(row);
    }
    return {};
}

void collectOwnedEntries(const RepoMap& folder, uint64_t owner, std::pmr::vector<const RepoEntry*>& out) {
    struct Walk {
        uint64_t owner;
        std::pmr::vector<const RepoEntry*>& out;
        void run(const RepoMap& map) {
            for (const auto& slot : map.slots) {
                const RepoNode& node = slot->node;
                if (node.isFolder()) {
                    run(*std::get<0>(node.payload));
                    continue;
                }
                const RepoEntry& entry = node.entry();
                gEntriesWalked.fetch_add(1, std::memory_order_relaxed);
                if (!entry.isMirror() && entry.owner == owner) out.push_back(&entry);
            }
        }
    };
    // Only what this call appends is sorted; entries the caller already had in `out` keep their
    // places.
    const size_t from = out.size();
    Walk{owner, out}.run(folder);
    // The map groups a folder's repositories where its first one stands;
    // rows are numbered in the order they were made.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
              [](const RepoEntry* a, const RepoEntry* b) { return a->row_id < b->row_id; });
}

bool repoNameBefore(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Plain char may be signed: 0xc3 has to rank as 195, after 'z' at 122, and not as a
        // negative number.
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return false;
}

void sortRepoList(std::span<RepoListEntry> list, std::pmr::memory_resource& mem) {
    const size_t n = list.size();
    if (n < 2) return;
    std::pmr::vector<RepoListEntry> buf(n, &mem);
    // Bottom-up merge: a right element goes first only when it is strictly
    // before the left one, so equal names keep their order.
    for (size_t width = 1; width < n; width *= 2) {
        // Both bounds are cut to n, so a short tail goes through the same loops: with n = 5 and
        // width 2, lo = 4 gives mid = hi = 5, and the lone last element is just copied.
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buf[k++] = repoNameBefore(list[j].name, list[i].name) ? list[j++] : list[i++];
            while (i < mid) buf[k++] = list[i++];
            while (j < hi) buf[k++] = list[j++];
        }
        std::copy(buf.begin(), buf.end(), list.begin());
    }
}

// Goes down one folder per segment: "z/a" finds folder "z" in the root, then looks up "a" inside
// it. A folder at the last segment or a repository before it gives null, and so does "z/", whose
// last segment is empty.
const RepoEntry* findRepoEntry(const RepoMap& root, std::string_view name) {
    const RepoMap* map = &root;
    while (true) {
        size_t slash = name.find('/');
        std::string_view seg = name.substr(0, slash);
        if (seg.empty()) return nullptr;
        const RepoNode* found = map->find(seg);
        if (found == nullptr) return nullptr;
        const RepoNode& node = *found;
        if (slash == std::string_view::npos) return node.isFolder() ? nullptr : &node.entry();
        if (!node.isFolder()) return nullptr;
        map = std::get<0>(node.payload).get();
        name.remove_prefix(slash + 1);
    }
}

}  // namespace mk
