// changed_files.cc: filing changed paths and writing them as one list.
#include "templates/lib/changed_files.h"

#include <openssl/evp.h>

#include <cstring>

#include "support/memory.h"
#include "templates/lib/escape.h"
#include "templates/lib/icon.h"

namespace mk {

namespace {

// Trees hold bare node pointers and never delete them, so a node's memory comes back only when
// `mem` releases it. The resource must therefore outlive every tree built from it.
Result<ChangedFilesNode*> newNode(std::pmr::memory_resource& mem, bool leaf) {
    void* p = tryAllocate(mem, sizeof(ChangedFilesNode), alignof(ChangedFilesNode));
    if (p == nullptr) return Error::OutOfMemory;
    return new (p) ChangedFilesNode(&mem, leaf);
}

}  // namespace

// Walks one component per turn: "src/a.cc" finds or creates the folder "src" in `tree`, then adds
// the leaf "a.cc" to that folder's children. The stored names are views into `path`, not copies,
// so its bytes must live as long as the tree.
Status buildChangedFilesTree(ChangedFilesTree& tree, std::pmr::memory_resource& mem, std::string_view path) {
    ChangedFilesTree* cur = &tree;
    // newNode reports exhausted memory as an error value, but the container insertions throw,
    // hence the wrapper.
    return catchOutOfMemory([&]() -> Status {
        for (;;) {
            const size_t slash = path.find('/');
            const bool last = slash == std::string_view::npos;
            const std::string_view name = last ? path : path.substr(0, slash);
            auto it = cur->byName.find(name);
            ChangedFilesNode* node;
            if (it == cur->byName.end()) {
                node = TRY(newNode(mem, last));
                cur->byName.emplace(name, node);
                cur->order.emplace_back(name, node);
            } else {
                node = it->second;
                if (last || node->leaf) return {};  // filed already; git never sends this
            }
            if (last) return {};
            cur = &node->children;
            path.remove_prefix(slash + 1);
        }
    });
}

Status addChangedFile(ChangedFilesTrees& trees, std::pmr::memory_resource& mem, const git::RawDiffEntry& entry) {
    switch (entry.status) {
        case git::DiffStatus::A: return buildChangedFilesTree(trees.groups[1], mem, entry.path);
        case git::DiffStatus::D: return buildChangedFilesTree(trees.groups[0], mem, entry.path);
        case git::DiffStatus::T:
            // A type change is filed as an addition and a deletion, so the list shows the path
            // twice, with different icons and the same link.
            TRY(buildChangedFilesTree(trees.groups[1], mem, entry.path));
            return buildChangedFilesTree(trees.groups[0], mem, entry.path);
        default: return buildChangedFilesTree(trees.groups[2], mem, entry.path);
    }
}

// ---- Sha256State ----

Result<Sha256State> Sha256State::start() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return Error::OutOfMemory;
    // Wrapped before the digest is set up, so that a failure return frees the context through the
    // destructor.
    Sha256State s(ctx);
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return Error::Unexpected;
    return s;
}

Result<Sha256State> Sha256State::copy() const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return Error::OutOfMemory;
    Sha256State s(ctx);
    if (EVP_MD_CTX_copy_ex(ctx, ctx_) != 1) return Error::OutOfMemory;
    return s;
}

Sha256State& Sha256State::operator=(Sha256State&& o) noexcept {
    // Without this test a self-move would free the context and then lose it.
    if (this != &o) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = o.ctx_;
        o.ctx_ = nullptr;
    }
    return *this;
}

// A moved-from state holds null, which EVP_MD_CTX_free accepts.
Sha256State::~Sha256State() { EVP_MD_CTX_free(ctx_); }

Status Sha256State::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return Error::Unexpected;
    return {};
}

Result<std::array<char, 64>> Sha256State::hex() const {
    // Finalising ends a context's use for further updates, so it is done on a copy and this state
    // can still take more data.
    Sha256State c = TRY(copy());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(c.ctx_, md, &len) != 1 || len != 32) return Error::Unexpected;
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 64> out{};
    for (size_t i = 0; i < 32; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 15];
    }
    return out;
}

Result<std::array<char, 64>> sha256Hex(std::string_view text) {
    Sha256State s = TRY(Sha256State::start());
    TRY(s.update(text));
    return s.hex();
}

namespace vimo {

namespace {

// One shared empty tree for a group that lacks the folder being listed, so writeList can walk
// three trees without null tests. Its resource refuses every allocation, so nothing can be filed
// in it.
const ChangedFilesTree& emptyTree() {
    static const ChangedFilesTree empty(std::pmr::null_memory_resource());
    return empty;
}

// Indexed by group number, so the order must match ChangedFilesTrees::groups.
constexpr std::string_view kIcons[3] = {"file-minus", "file-plus", "file-diff"};

// Git's tree order of two heads: a folder's name counts as followed by "/".
int compareHeads(std::string_view a, bool aFolder, std::string_view b, bool bFolder) {
    const size_t len = std::min(a.size(), b.size());
    if (int c = std::memcmp(a.data(), b.data(), len); c != 0) return c;
    // Past the shared length a file's name ends in 0 and a folder's in "/". File "a.c" sorts
    // before folder "a" because "." (46) is below "/" (47), while file "a0" sorts after it because
    // "0" is 48.
    const unsigned ca = a.size() > len ? static_cast<unsigned char>(a[len]) : (aFolder ? '/' : 0);
    const unsigned cb = b.size() > len ? static_cast<unsigned char>(b[len]) : (bFolder ? '/' : 0);
    return static_cast<int>(ca) - static_cast<int>(cb);
}

// `h` must already have taken the whole path, including `name`. Taking the hex leaves it
// unchanged, so one state serves the items of several groups.
Status writeItem(Writer& w, size_t kind, std::string_view name, const Sha256State& h) {
    const std::array<char, 64> hex = TRY(h.hex());
    TRY(w.write("<li class=\"leaf\"><a href=\""));
    TRY(writeEscaped(w, "#diff-"));
    TRY(w.write(std::string_view(hex.data(), hex.size())));
    TRY(w.write("\" title=\""));
    TRY(writeTextValue(w, name));
    TRY(w.write("\" data-icon=\""));
    TRY(w.write(kIcons[kind]));
    TRY(w.write("\">"));
    TRY(writeTextValue(w, name));
    return w.write("</a></li>");
}

// Merges the three lists by comparing only their current heads, so each must already be in Git's
// tree order, which means paths have to be filed in that order. `h` holds the hash state of the
// folder's path with its closing "/", for example "src/", or the caller's starting state at the
// top level.
Status writeList(std::pmr::memory_resource& alloc, Writer& w, const ChangedFilesTree* const (&groups)[3],
                 const Sha256State& h) {
    TRY(w.write("<ul>"));
    size_t pos[3] = {0, 0, 0};
    for (;;) {
        int best = -1;
        std::string_view bestName;
        bool bestFolder = false;
        for (int g = 0; g < 3; ++g) {
            if (pos[g] >= groups[g]->order.size()) continue;
            const auto& [name, node] = groups[g]->order[pos[g]];
            // Strictly less, so on a tie the lower group supplies the name; the other groups are
            // looked up by that name below.
            if (best < 0 || compareHeads(name, !node->leaf, bestName, bestFolder) < 0) {
                best = g;
                bestName = name;
                bestFolder = !node->leaf;
            }
        }
        if (best < 0) break;
        const ChangedFilesNode* found[3];
        for (int g = 0; g < 3; ++g) {
            found[g] = groups[g]->find(bestName);
            if (found[g] != nullptr && pos[g] < groups[g]->order.size() && groups[g]->order[pos[g]].first == bestName)
                ++pos[g];
        }
        // `h` itself must stay at the folder's prefix, because the next name in this list starts
        // from it again.
        Sha256State named = TRY(h.copy());
        TRY(named.update(bestName));
        // Files come before a folder of the same name, in the order deleted, added, changed.
        for (size_t g = 0; g < 3; ++g)
            if (found[g] != nullptr && found[g]->leaf) TRY(writeItem(w, g, bestName, named));
        bool anyFolder = false;
        const ChangedFilesTree* sub[3];
        for (int g = 0; g < 3; ++g) {
            const bool folder = found[g] != nullptr && !found[g]->leaf;
            anyFolder = anyFolder || folder;
            sub[g] = folder ? &found[g]->children : &emptyTree();
        }
        if (!anyFolder) continue;
        // Added only after the file items are written: their links hash "src/a.cc" without a
        // closing slash, while children of a folder need it in front of their names.
        TRY(named.update("/"));
        TRY(w.write("<li><details open=\"\"><summary>"));
        TRY(lucide_icon(w, "folder", 16));
        TRY(w.write("<span title=\""));
        TRY(writeTextValue(w, bestName));
        TRY(w.write("\">"));
        TRY(writeTextValue(w, bestName));
        TRY(w.write("</span></summary>"));
        // One call per folder level, listing the children from all groups that have this folder
        // under a single heading.
        TRY(writeList(alloc, w, sub, named));
        TRY(w.write("</details></li>"));
    }
    return w.write("</ul>");
}

}  // namespace

// The links match sha256Hex of the full path only if `h` is freshly started and has taken no data.
// With no changed files the result is an empty `ul`.
Status changedfiles_ul(std::pmr::memory_resource& alloc, Writer& w, const ChangedFilesTrees* const& trees,
                       const Sha256State* const& h) {
    const ChangedFilesTree* const groups[3] = {&trees->groups[0], &trees->groups[1], &trees->groups[2]};
    return writeList(alloc, w, groups, *h);
}

}  // namespace vimo

}  // namespace mk
