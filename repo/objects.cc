// objects.cc: commits, trees, tags and blobs read through the handle, the
// parsers behind them, tree lookups and walks.
//
// Commit (and tag) text, as git writes it:
//   tree <40 hex>\n
//   parent <40 hex>\n          zero or more
//   author <name> <<email>> <seconds> <+hhmm>\n
//   committer ...\n
//   gpgsig <line>\n <line>\n   continuation lines begin with a space
//   \n
//   <message>
// git's own commands write every line; git takes more in a push (no author
// or committer, a person without "<e-mail>", no empty line and no message),
// and shows what of it reads.
//
// Tree entries, back to back:  "<octal mode> <name>\0<20 raw id bytes>"
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "repo/git_repo.h"
#include "support/memory.h"
#include "support/parse.h"
#include "tracing/trace.h"

namespace mk::git {

namespace {

// A span named after the object a read is for.
class ObjectIdSpan {
  public:
    ObjectIdSpan(const SourceLocation& loc, const ObjId& id) { beginSpanObjectId(span_, loc, id.text()); }
    ~ObjectIdSpan() { endSpan(span_); }
    ObjectIdSpan(const ObjectIdSpan&) = delete;
    ObjectIdSpan& operator=(const ObjectIdSpan&) = delete;

  private:
    Span span_;
};

}  // namespace

// ---- user lines and times ----

Result<uint8_t> parseDigitsOctal(char c) {
    if (c >= '0' && c <= '7') return static_cast<uint8_t>(c - '0');
    if (c == '8' || c == '9' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Error::Overflow;
    return Error::InvalidCharacter;
}

namespace {

// git's white space in a person line: what a name's end is trimmed of, and
// what may stand around the date and its zone.
bool isPersonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t digitRun(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end - at;
}

}  // namespace

Result<DateTime> parseCommitTime(std::string_view seconds, std::string_view zone) {
    if (zone.size() < 2 || (zone[0] != '+' && zone[0] != '-')) return Error::BadCommitTz;
    if (digitRun(zone, 1) != zone.size() - 1) return Error::BadCommitTz;
    if (seconds.empty() || digitRun(seconds, 0) != seconds.size()) return Error::InvalidCharacter;
    // git shows a count of seconds it cannot hold (2^63 - 1 and past, past
    // 2^64 too) as the epoch in Greenwich, whatever the zone.
    const Result<uint64_t> secs = parseDigitsU64(seconds);
    if (!secs || *secs >= uint64_t(INT64_MAX)) return fromUnixSeconds(0, 0);
    // The zone is a signed number whose last two digits are minutes and the
    // rest hours: "+0530", "+5" five minutes, "+0099" 99 minutes, "+9999"
    // 100 hours and 39 minutes; git shows each, and reads a number past a
    // 32-bit one as no zone at all.
    int64_t number = 0;
    for (char c : zone.substr(1)) {
        number = number * 10 + (c - '0');
        if (number >= INT32_MAX) break;
    }
    if (number >= INT32_MAX) number = 0;
    int64_t minutes = number / 100 * 60 + number % 100;
    if (zone[0] == '-') minutes = -minutes;
    return fromUnixSeconds(static_cast<int64_t>(*secs), static_cast<int32_t>(minutes));
}

UserAndAt readPerson(std::string_view line) {
    // The name runs to the first "<" and the address from it to the first
    // ">"; the date stands after the last ">", so that an address holding
    // another "<...>" or a stray ">" costs neither the name nor the date.
    const size_t lt = line.find('<');
    const size_t gt = lt == std::string_view::npos ? std::string_view::npos : line.find('>', lt + 1);
    if (gt == std::string_view::npos) return UserAndAt{{}, {}, {}, true};
    UserAndAt u;
    u.name = line.substr(0, lt);
    while (!u.name.empty() && isPersonSpace(u.name.back())) u.name.remove_suffix(1);
    u.email = line.substr(lt + 1, gt - lt - 1);
    // Seconds, white space, a signed zone; whatever follows the zone is
    // passed over. A date that is not there costs the time alone.
    size_t at = line.rfind('>') + 1;
    while (at < line.size() && isPersonSpace(line[at])) ++at;
    const size_t secondsLength = digitRun(line, at);
    if (secondsLength == 0) return u;
    const std::string_view seconds = line.substr(at, secondsLength);
    at += secondsLength;
    while (at < line.size() && isPersonSpace(line[at])) ++at;
    if (at >= line.size() || (line[at] != '+' && line[at] != '-')) return u;
    const size_t zoneDigits = digitRun(line, at + 1);
    if (zoneDigits == 0) return u;
    Result<DateTime> when = parseCommitTime(seconds, line.substr(at, zoneDigits + 1));
    if (when) u.at = *when;
    return u;
}

// ---- commits ----

Result<std::optional<CommitHeader>> CommitHeaderReader::next() {
    // git takes a commit whose headers run to its end, with no empty line
    // and no message (`git fsck` passes one whose last header ends in a
    // line feed): the bytes' end ends the headers as the empty line does,
    // and a last line without its line feed is a header all the same.
    if (at_ >= raw_.size()) {
        message_ = {};
        return std::optional<CommitHeader>{};
    }
    size_t nl = raw_.find('\n', at_);
    if (nl == std::string_view::npos) nl = raw_.size();
    const std::string_view line = raw_.substr(at_, nl - at_);
    const size_t start = at_;
    at_ = nl < raw_.size() ? nl + 1 : nl;
    if (line.empty()) {
        message_ = raw_.substr(at_);
        return std::optional<CommitHeader>{};
    }
    const size_t space = line.find(' ');
    valueStart_ = space == std::string_view::npos ? nl : start + space + 1;
    valueEnd_ = nl;
    if (space == std::string_view::npos) return std::optional<CommitHeader>(CommitHeader{line, {}, false});
    return std::optional<CommitHeader>(CommitHeader{line.substr(0, space), line.substr(space + 1), true});
}

Result<std::string_view> CommitHeaderReader::continued() {
    while (at_ < raw_.size() && raw_[at_] == ' ') {
        size_t nl = raw_.find('\n', at_);
        if (nl == std::string_view::npos) nl = raw_.size();
        valueEnd_ = nl;
        at_ = nl < raw_.size() ? nl + 1 : nl;
    }
    return raw_.substr(valueStart_, valueEnd_ - valueStart_);
}

namespace {

// The id at the start of a "tree" or "parent" value: 40 hexadecimal
// digits, which git reads in either case; the rest of the value is ignored.
Result<ObjId> commitHeaderId(std::string_view value) {
    if (value.size() < 40) return Error::InvalidGitObject;
    char lower[40];
    for (size_t i = 0; i < 40; ++i) {
        const char c = value[i];
        lower[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    auto id = ObjId::fromHex(std::string_view(lower, 40));
    if (!id) return Error::InvalidGitObject;
    return *id;
}

// The links at the head of a commit, as git reads them: the tree from the
// first line, the parents from the run of "parent" lines right after it.
// A "tree" or "parent" line anywhere else is a header no one reads, so that
// what it holds neither moves the commit nor fails it. Returns the first
// header after the run, for the caller to go on from.
Result<std::optional<CommitHeader>> readCommitLinks(std::string_view raw, CommitHeaderReader& headers, ObjId& tree,
                                                    std::pmr::vector<ObjId>& parents, bool firstOnly = false,
                                                    bool* cut = nullptr) {
    parents.clear();
    std::optional<CommitHeader> h = TRY(headers.next());
    // Without a tree first git cannot read the commit either.
    if (!h || !h->spaced || h->key != "tree") return Error::InvalidGitObject;
    tree = TRY(commitHeaderId(h->value));
    // The run is counted first, so that a commit of a great many parents
    // takes one block of its size rather than a doubling row of copies.
    size_t count = 0;
    for (size_t at = static_cast<size_t>(h->value.data() - raw.data()) + h->value.size() + 1;
         at < raw.size() && raw.substr(at).starts_with("parent ");) {
        ++count;
        at = raw.find('\n', at);
        if (at == std::string_view::npos) break;
        ++at;
    }
    if (cut != nullptr) *cut = firstOnly && count > 1;
    TRY(catchOutOfMemory([&] { parents.reserve(firstOnly ? std::min<size_t>(count, 1) : count); }));
    for (;;) {
        h = TRY(headers.next());
        if (!h || !h->spaced || h->key != "parent") return h;
        // Every one is checked, kept or not: a commit reads the same,
        // or fails the same, on every page.
        const ObjId parent = TRY(commitHeaderId(h->value));
        if (!firstOnly || parents.empty()) TRY(catchOutOfMemory([&] { parents.push_back(parent); }));
    }
}

const UserAndAt kNobody{{}, {}, {}, true};

}  // namespace

Status parseCommit(Commit& out, bool firstParentOnly) {
    SpanScope span(MK_HERE);
    out.author = kNobody;
    out.committer = kNobody;
    out.gpgsig = {};
    out.message = {};
    CommitHeaderReader headers(out.raw);
    for (std::optional<CommitHeader> h = TRY(readCommitLinks(out.raw, headers, out.tree, out.parents, firstParentOnly, &out.parentsCut)); h;
         h = TRY(headers.next())) {
        // A key without a value (continued or not) is a header no one
        // reads, as git passes it over. A person git cannot read (no
        // "<e-mail>") is left out, as git leaves it out of its log.
        if (!h->spaced) continue;
        if (h->key == "author") {
            out.author = readPerson(h->value);
        } else if (h->key == "committer") {
            out.committer = readPerson(h->value);
        } else if (h->key == "gpgsig") {
            out.gpgsig = TRY(headers.continued());
        }
        // Other keys, and continuation lines of other multi-line headers
        // (their key is empty), are passed over.
    }
    out.message = headers.message();
    return {};
}

Status parseCommitLinks(std::string_view raw, ObjId& tree, std::pmr::vector<ObjId>& parents) {
    CommitHeaderReader headers(raw);
    TRY(readCommitLinks(raw, headers, tree, parents));
    return {};
}

void GitRepo::applyMailmap(UserAndAt& user) const {
    // A mailmap entry for the empty address names those who gave "<>", not
    // a person the commit leaves out.
    if (!mailmap_ || user.nobody) return;
    if (auto e = mailmap_->emails.find(user.email); e != mailmap_->emails.end()) user.email = e->second;
    if (auto n = mailmap_->names.find(user.email); n != mailmap_->names.end()) user.name = n->second;
}

Status GitRepo::ensureMailmap() {
    if (mailmapState_ != MailmapState::unread) return {};
    return loadMailmap();
}

// Each read is a span of its own name, so that a trace says which a page
// made.
Result<const Commit*> GitRepo::getCommit(const ObjId& id, bool cache) {
    ObjectIdSpan span(MK_HERE, id);
    return readCommit(id, cache, false);
}

Result<const Commit*> GitRepo::getCommitFirstParent(const ObjId& id) {
    ObjectIdSpan span(MK_HERE, id);
    return readCommit(id, true, true);
}

Result<const Commit*> GitRepo::readCommit(const ObjId& id, bool cache, bool firstParentOnly) {
    if (cache) {
        if (auto it = commitCache_.find(id); it != commitCache_.end()) {
            Commit* c = it->second;
            // A walk read it first: its bytes are at hand, its parents are
            // read now, in place, so that what was handed out stays valid.
            if (c->parentsCut && !firstParentOnly) {
                TRY(parseCommit(*c));
                applyMailmap(c->author);
                applyMailmap(c->committer);
            }
            return static_cast<const Commit*>(c);
        }
    }
    TRY(ensureMailmap());
    auto obj = TRY(getObjectOwned(id));
    if (!obj || obj->type != ObjectType::commit) return static_cast<const Commit*>(nullptr);
    std::pmr::polymorphic_allocator<> alloc(resource_);
    Commit* c = alloc.new_object<Commit>(resource_);
    c->raw = std::move(obj->data);
    if (auto st = parseCommit(*c, firstParentOnly); !st) {
        alloc.delete_object(c);
        return st.error();
    }
    applyMailmap(c->author);
    applyMailmap(c->committer);
    if (cache) commitCache_.emplace(id, c);
    else heldCommits_.push_back(c);
    return static_cast<const Commit*>(c);
}

// ---- trees ----

Result<TreeMode> parseTreeMode(std::string_view six) {
    if (six.size() != 6) return Error::InvalidCharacter;
    uint16_t type = TRY(parseDigitsU16(six.substr(0, 3)));
    if (type != 0 && type != 40 && type != 100 && type != 120 && type != 160) return Error::InvalidGitObject;
    TreeMode m;
    m.type = static_cast<uint8_t>(type);
    for (int i = 0; i < 3; ++i) m.perm[i] = TRY(parseDigitsOctal(six[3 + i]));
    return m;
}

std::optional<TreeMode> readStoredMode(std::string_view text) {
    const std::optional<uint32_t> bits = storedModeBits(text);
    if (!bits) return std::nullopt;
    switch (*bits & 0170000) {
        case 0100000:
            return (*bits & 0100) != 0 ? TreeMode{100, {7, 5, 5}} : TreeMode{100, {6, 4, 4}};
        case 0120000: return TreeMode{120, {0, 0, 0}};
        case 0040000: return TreeMode{40, {0, 0, 0}};
        default: return TreeMode{160, {0, 0, 0}};
    }
}

Status parseTree(Tree& out) {
    out.entries.clear();
    out.sorted = true;
    // Counted first, so that a folder of hundreds of entries is one
    // allocation rather than a copy at each doubling.
    size_t count = 0;
    TreeEntryReader counter(out.raw);
    for (RawTreeEntry raw; counter.next(raw);) ++count;
    TRY(catchOutOfMemory([&] { out.entries.reserve(count); }));
    TreeEntryReader reader(out.raw);
    RawTreeEntry previous;
    for (RawTreeEntry raw; reader.next(raw);) {
        const std::optional<TreeMode> mode = readStoredMode(raw.mode);
        if (!mode) return Error::InvalidGitObject;
        TreeEntry e;
        switch (mode->type) {
            case 40: e.type = ObjectType::tree; break;
            case 160: e.type = ObjectType::commit; break;
            default: e.type = ObjectType::blob; break;
        }
        e.mode = *mode;
        e.name = raw.name;
        e.id = ObjId::fromRaw(reinterpret_cast<const uint8_t*>(raw.id.data()));
        if (!out.entries.empty() && compareTreeOrder(previous, raw) >= 0) out.sorted = false;
        previous = raw;
        TRY(catchOutOfMemory([&] { out.entries.push_back(e); }));
    }
    if (reader.damaged()) return Error::InvalidGitObject;
    return {};
}

// Tree and tag records are parsed from a copy of bytes read with caching
// on, so the raw object stays in the object or pack cache either way.
template <class Record>
Result<Record*> GitRepo::parseRecord(const ObjId& id, ObjectType type, Status (*parse)(Record&)) {
    Object unused{std::pmr::string(resource_), ObjectType::blob};
    auto obj = TRY(findObject(id, true, unused));
    if (!obj || obj->type != type) return static_cast<Record*>(nullptr);
    std::pmr::polymorphic_allocator<> alloc(resource_);
    Record* record = alloc.new_object<Record>(resource_);
    record->raw.assign(obj->data);
    if (auto st = parse(*record); !st) {
        alloc.delete_object(record);
        return st.error();
    }
    return record;
}

Result<const Tree*> GitRepo::getTree(const ObjId& id, bool cache) {
    ObjectIdSpan span(MK_HERE, id);
    if (cache) {
        if (auto it = treeCache_.find(id); it != treeCache_.end()) return static_cast<const Tree*>(it->second);
    }
    Tree* t = TRY(parseRecord<Tree>(id, ObjectType::tree, parseTree));
    if (t != nullptr && cache) {
        t->cached = true;
        treeCache_.emplace(id, t);
    }
    return static_cast<const Tree*>(t);
}

void GitRepo::deinitTree(const Tree* tree) {
    if (tree == nullptr || tree->cached) return;
    std::pmr::polymorphic_allocator<>(resource_).delete_object(const_cast<Tree*>(tree));
}

const TreeEntry* findTreeEntry(const Tree& tree, std::string_view name) {
    const auto& es = tree.entries;
    if (!tree.sorted) {
        for (const TreeEntry& e : es)
            if (e.name == name) return &e;
        return nullptr;
    }
    size_t lo = 0, hi = es.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        std::string_view en = es[mid].name;
        size_t n = std::min(name.size(), en.size());
        int c = std::memcmp(name.data(), en.data(), n);
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            lo = mid + 1;
        } else if (name.size() == en.size()) {
            return &es[mid];
        } else if (name.size() < en.size()) {
            hi = mid;
        } else if (es[mid].type != ObjectType::tree) {
            lo = mid + 1;
        } else {
            // A subtree sorts as its name followed by "/".
            unsigned char next = static_cast<unsigned char>(name[en.size()]);
            if (next == '/') return &es[mid];
            if (next < '/') hi = mid;
            else lo = mid + 1;
        }
    }
    // A subtree "foo" sorts after "foo.c" and "foo-bar" in the stored order,
    // so the plain comparison above can pass it by: scan forward over the
    // names that continue `name` with bytes below "/".
    for (size_t i = lo; i < es.size(); ++i) {
        std::string_view en = es[i].name;
        if (en.size() < name.size() || en.substr(0, name.size()) != name) return nullptr;
        if (en.size() == name.size()) return &es[i];
        if (static_cast<unsigned char>(en[name.size()]) > '/') return nullptr;
    }
    return nullptr;
}

Result<bool> gitFindsPath(GitRepo& repo, const ObjId& root, std::string_view path) {
    // git's own walk, byte for byte: each folder is read in stored order
    // against the rest of the path, names past it end the search, and a
    // name that is a folder's and goes on with "/" goes down into it.
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const Tree* tree = TRY(repo.getTreeUnwrap(root, true));
    for (;;) {
        const TreeEntry* below = nullptr;
        for (const TreeEntry& e : tree->entries) {
            const std::string_view name = e.name;
            if (name.size() > path.size()) continue;
            const int c = std::memcmp(path.data(), name.data(), name.size());
            if (c > 0) continue;
            if (c < 0) return false;
            if (name.size() == path.size()) return true;
            if (path[name.size()] != '/') continue;
            if (e.type != ObjectType::tree) return false;
            if (name.size() + 1 == path.size()) return true;
            below = &e;
            break;
        }
        if (below == nullptr) return false;
        path.remove_prefix(below->name.size() + 1);
        tree = TRY(repo.getTreeUnwrap(below->id, true));
    }
}

// ---- tags ----

Status parseTag(Tag& out) {
    SpanScope span(MK_HERE);
    std::string_view raw = out.raw;
    auto takeLine = [&](size_t& at) -> std::optional<std::string_view> {
        if (at >= raw.size()) return std::nullopt;
        size_t nl = raw.find('\n', at);
        std::string_view line = raw.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? raw.size() : nl + 1;
        return line;
    };
    size_t at = 0;
    auto obj = takeLine(at);
    if (!obj || !obj->starts_with("object ") || obj->size() != 47) return Error::InvalidGitObject;
    auto id = ObjId::fromHex(obj->substr(7));
    if (!id) return Error::InvalidGitObject;
    out.object = *id;
    auto type = takeLine(at);
    if (!type || !type->starts_with("type ")) return Error::InvalidGitObject;
    std::string_view word = type->substr(5);
    if (word == "blob") out.type = ObjectType::blob;
    else if (word == "tree") out.type = ObjectType::tree;
    else if (word == "commit") out.type = ObjectType::commit;
    else if (word == "tag") out.type = ObjectType::tag;
    else return Error::InvalidGitObject;
    auto name = takeLine(at);
    if (!name || !name->starts_with("tag ")) return Error::InvalidGitObject;
    out.tagger.reset();
    out.message = {};
    while (auto line = takeLine(at)) {
        if (line->empty()) {
            out.message = raw.substr(at);
            break;
        }
        size_t space = line->find(' ');
        if (space == std::string_view::npos) return Error::InvalidGitObject;
        if (line->substr(0, space) != "tagger") continue;
        // A tagger line that names nobody costs the tagger, not the tag.
        if (UserAndAt tagger = readPerson(line->substr(space + 1)); !tagger.nobody) out.tagger = tagger;
        else out.tagger.reset();
    }
    return {};
}

Result<const Tag*> GitRepo::getTag(const ObjId& id, bool cache) {
    ObjectIdSpan span(MK_HERE, id);
    if (cache) {
        if (auto it = tagCache_.find(id); it != tagCache_.end()) return static_cast<const Tag*>(it->second);
    }
    Tag* t = TRY(parseRecord<Tag>(id, ObjectType::tag, parseTag));
    if (t == nullptr) return static_cast<const Tag*>(nullptr);
    if (cache) tagCache_.emplace(id, t);
    else heldTags_.push_back(t);
    return static_cast<const Tag*>(t);
}

// ---- unwrap forms and blobs ----

namespace {

// Tells "missing" from "another kind" for the unwrap forms.
template <class T>
Result<const T*> unwrap(GitRepo& repo, const ObjId& id, Result<const T*> got) {
    const T* record = TRY(std::move(got));
    if (record != nullptr) return record;
    auto obj = TRY(repo.getObject(id, true));
    return obj ? Error::WrongGitObjectType : Error::MissingGitObject;
}

}  // namespace

Result<const Commit*> GitRepo::getCommitUnwrap(const ObjId& id, bool cache) {
    return unwrap<Commit>(*this, id, getCommit(id, cache));
}
Result<const Commit*> GitRepo::getCommitFirstParentUnwrap(const ObjId& id) {
    return unwrap<Commit>(*this, id, getCommitFirstParent(id));
}
Result<const Tree*> GitRepo::getTreeUnwrap(const ObjId& id, bool cache) {
    return unwrap<Tree>(*this, id, getTree(id, cache));
}
Result<const Tag*> GitRepo::getTagUnwrap(const ObjId& id, bool cache) {
    return unwrap<Tag>(*this, id, getTag(id, cache));
}

Result<std::string_view> GitRepo::getBlob(const ObjId& id, bool cache) {
    auto obj = TRY(getObject(id, cache));
    if (!obj) return Error::MissingGitObject;
    if (obj->type != ObjectType::blob) return Error::WrongGitObjectType;
    return obj->data;
}

// ---- walks ----

TreeWalker::TreeWalker(GitRepo& repo, const Tree& root)
    : repo_(repo), stack_(repo.resource()), path_(repo.resource()) {
    stack_.push_back(Frame{&root, 0, 0});
}

Result<std::optional<TreeWalker::Item>> TreeWalker::next() {
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.index >= top.tree->entries.size()) {
            stack_.pop_back();
            continue;
        }
        const TreeEntry& e = top.tree->entries[top.index++];
        path_.resize(top.pathLen);
        if (!path_.empty()) path_.push_back('/');
        path_.append(e.name);
        if (e.type == ObjectType::tree) {
            const Tree* sub = TRY(repo_.getTreeUnwrap(e.id, true));
            stack_.push_back(Frame{sub, 0, path_.size()});
        }
        return std::optional<Item>(Item{&e, path_});
    }
    return std::optional<Item>{};
}

namespace {

// What a path names below a tree never changes: the tree's id fixes its
// bytes, and so the ids below it. The walks of the pages (a 304 among
// them, which would otherwise read the root tree's whole delta chain) are
// kept process-wide by repository, root tree and path, misses too; a
// repository's key keeps one repository's objects from answering for
// another's.
struct PathTargetCache {
    static constexpr size_t kMaxEntries = 65536;
    struct Key {
        InodeKey repo;
        ObjId root;
        std::string path;  // the segments joined by "/"
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return InodeKeyHash()(k.repo) ^ ObjIdHash()(k.root) * 31 ^ std::hash<std::string_view>()(k.path) * 131;
        }
    };
    std::mutex lock;
    std::unordered_map<Key, std::optional<PathTarget>, KeyHash> targets;
};

PathTargetCache& pathTargetCache() {
    static PathTargetCache* cache = new PathTargetCache;  // never destroyed: workers may outlive main's statics
    return *cache;
}

}  // namespace

Result<std::optional<PathTarget>> walkTreePath(GitRepo& repo, const ObjId& rootTree,
                                               std::span<const std::string_view> segments) {
    size_t n = 0;
    while (n < segments.size() && !segments[n].empty()) ++n;
    segments = segments.first(n);
    auto walk = [&] {
        return followTreePath(rootTree, segments, [&repo](const ObjId& id) { return repo.getTreeUnwrap(id, true); });
    };
    // Joined by "/", the key is unambiguous only for segments without one;
    // the others name nothing and are walked as they come.
    for (std::string_view seg : segments)
        if (seg.size() > kMaxPathSegment || seg.find('/') != std::string_view::npos) return walk();
    PathTargetCache& cache = pathTargetCache();
    return catchOutOfMemory([&]() -> Result<std::optional<PathTarget>> {
        PathTargetCache::Key key{TRY(repo.dirKey()), rootTree, {}};
        for (std::string_view seg : segments) {
            if (!key.path.empty()) key.path.push_back('/');
            key.path.append(seg);
        }
        {
            std::lock_guard<std::mutex> hold(cache.lock);
            if (auto it = cache.targets.find(key); it != cache.targets.end()) return it->second;
        }
        std::optional<PathTarget> target = TRY(walk());
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.targets.size() >= PathTargetCache::kMaxEntries) cache.targets.clear();
        cache.targets.insert_or_assign(std::move(key), target);
        return target;
    });
}

// ---- history reads ----

Status HistoryReader::readCommit(const ObjId& id) {
    auto obj = TRY(repo_.getObjectOwned(id));
    if (!obj || obj->type != ObjectType::commit) return Error::MissingGitObject;
    return parseCommitLinks(obj->data, rootTree_, parents_);
}

Result<std::optional<std::string_view>> HistoryReader::readTreeBytes(const ObjId& id) {
    auto obj = TRY(repo_.getObjectOwned(id));
    if (!obj || obj->type != ObjectType::tree) return std::optional<std::string_view>{};
    tree_.raw.swap(obj->data);
    tree_.entries.clear();
    return std::optional<std::string_view>(tree_.raw);
}

Result<const Tree*> HistoryReader::readTree(const ObjId& id) {
    if (!TRY(readTreeBytes(id))) return static_cast<const Tree*>(nullptr);
    TRY(parseTree(tree_));
    return static_cast<const Tree*>(&tree_);
}

Result<std::optional<ObjId>> HistoryReader::folder(const ObjId& root, std::span<const std::string_view> segments) {
    auto target = TRY(followTreePath(root, segments, [this](const ObjId& id) { return readTree(id); }));
    if (!target || target->type != ObjectType::tree) return std::optional<ObjId>{};
    return std::optional<ObjId>(target->id);
}

}  // namespace mk::git
