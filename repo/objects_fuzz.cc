// objects_fuzz.cc: libFuzzer target over everything that reads repository
// bytes: loose objects, pack entries with their delta chains (through a
// real GitRepo over files in a scratch directory), delta instructions, the
// commit, tag, tree, user-line and mailmap parsers, pack indexes, raw tree
// entries in Git's order, HEAD, packed-refs and loose refs, the
// alternates file, stored modes and quoted names. Build and run: see repo/module.cmake.
//
// The first input byte chooses the reader; the rest is its input.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "repo/fuzz_scratch.h"
#include "repo/git_repo.h"
#include "repo/refs.h"
#include "repo/unquote.h"
#include "support/fd.h"

namespace {

using namespace mk;
using namespace mk::git;

// The scratch folder (see fuzz_scratch.h), which no run leaves behind.
constexpr std::string_view kScratchPrefix = "mk-objects-fuzz-";

const std::string& scratch() { return fuzz::scratchFolder(kScratchPrefix); }

void writeFile(const std::string& rel, std::string_view bytes) { fuzz::writeScratchFile(scratch(), rel, bytes); }

using fuzz::kA;
using fuzz::kB;

void readAll(GitRepo& repo) {
    for (const ObjId& id : {kA, kB}) {
        (void)repo.getObject(id, false);  // through the base cache
        (void)repo.getObject(id, true);
        (void)repo.getCommit(id, true);
        if (auto t = repo.getTree(id, false); t.ok() && *t != nullptr) {
            (void)findTreeEntry(**t, "a");
            repo.deinitTree(*t);
        }
        (void)repo.getTag(id, true);
        (void)repo.getObjectSize(id);
        // A blob written out piece by piece is never accepted where the
        // whole read refuses it, unless for its size alone, and is the same
        // bytes.
        StringWriter streamed;
        if (repo.writeBlob(id, streamed).ok()) {
            auto whole = repo.getBlob(id, false);
            if (!whole.ok() && whole.error() == Error::ObjectTooLarge) continue;
            if (!whole.ok() || *whole != streamed.out) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 14;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::pmr::unsynchronized_pool_resource pool;

    switch (mode) {
        case 0: {  // loose object bytes, inflated and parsed in memory
            std::pmr::string out(&pool);
            if (zlibInflate({data + 1, size - 1}, out, 1 << 20).ok()) (void)parseLooseObject(out);
            std::pmr::string raw(in, &pool);
            (void)parseLooseObject(raw);
            break;
        }
        case 1: {  // a pack through the store: offsets, then the body
            if (!fuzz::writeScratchPack(scratch(), in)) return 0;
            FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            GitRepo repo(&pool, dir.get());
            repo.setPackEntryCacheCapacity(2);
            readAll(repo);
            ::unlink((scratch() + "/objects/pack/p.idx").c_str());
            break;
        }
        case 2: {  // delta instructions over a base carved from the input
            if (in.empty()) return 0;
            size_t split = static_cast<uint8_t>(in[0]) % in.size();
            const std::string_view base = in.substr(1, split), delta = in.substr(1 + split);
            std::pmr::string out(&pool);
            const bool whole = applyDeltaInstructions(base, delta, out).ok();
            // The run that takes the delta in pieces (of 1 to 8 bytes, by
            // the first byte) accepts exactly what the whole run does and
            // builds the same bytes.
            StringWriter streamed;
            DeltaApplier apply(base, streamed);
            const size_t piece = 1 + static_cast<uint8_t>(in[0]) % 8;
            bool ok = true;
            for (size_t at = 0; ok && at < delta.size(); at += piece) ok = apply.write(delta.substr(at, piece)).ok();
            ok = ok && apply.finish().ok();
            if (ok != whole || (ok && streamed.out != std::string_view(out))) std::abort();
            break;
        }
        case 3: {
            Commit c(&pool);
            c.raw.assign(in);
            const bool whole = parseCommit(c).ok();
            ObjId tree;
            std::pmr::vector<ObjId> parents(&pool);
            const bool links = parseCommitLinks(in, tree, parents).ok();
            // The walk's reading and the page's agree on every commit that
            // reads: the same tree and parents.
            if (whole && (!links || !(tree == c.tree) || parents.size() != c.parents.size())) std::abort();
            if (whole && !std::equal(parents.begin(), parents.end(), c.parents.begin())) std::abort();
            // A walk's read fails or reads exactly as the whole one does,
            // keeping the first parent alone.
            Commit walked(&pool);
            walked.raw.assign(in);
            const bool first = parseCommit(walked, true).ok();
            if (first != whole) std::abort();
            if (whole && (walked.parents.size() != std::min<size_t>(c.parents.size(), 1) ||
                          walked.parentsCut != (c.parents.size() > 1) || walked.message != c.message ||
                          (!c.parents.empty() && !(walked.parents[0] == c.parents[0]))))
                std::abort();
            break;
        }
        case 4: {
            Tag t(&pool);
            t.raw.assign(in);
            (void)parseTag(t);
            break;
        }
        case 5: {
            Tree t(&pool);
            t.raw.assign(in);
            if (parseTree(t).ok() && !t.entries.empty()) {
                // Every name a tree lists is found, sorted or not.
                for (size_t i = 0; i < t.entries.size() && i < 64; ++i) {
                    const TreeEntry* e = findTreeEntry(t, t.entries[i].name);
                    if (e == nullptr || e->name != t.entries[i].name) std::abort();
                }
                (void)findTreeEntry(t, in.substr(0, in.size() % 7));
            }
            break;
        }
        case 6: {
            // A person is named exactly when a "<" is closed by a ">"
            // after it; the name stands before that "<" with no white space
            // at its end, and the address, which holds no ">", right after.
            const UserAndAt u = readPerson(in);
            const size_t lt = in.find('<');
            const bool closed = lt != std::string_view::npos && in.find('>', lt + 1) != std::string_view::npos;
            if (u.nobody == closed) std::abort();
            if (u.nobody) {
                if (!u.name.empty() || !u.email.empty() || u.at) std::abort();
                break;
            }
            if (u.name.data() != in.data() || u.name.size() > lt) std::abort();
            if (!u.name.empty() && (u.name.back() == ' ' || u.name.back() == '\t')) std::abort();
            if (u.email.data() != in.data() + lt + 1 || u.email.find('>') != std::string_view::npos) std::abort();
            // git reads a zone of at most 32 bits: 21474836 hours and 47 minutes.
            if (u.at && (u.at->zone > 1288490247 || u.at->zone < -1288490247)) std::abort();
            if (u.at && formatDateTime(*u.at).size() > 31) std::abort();
            break;
        }
        case 7: {
            std::pmr::unordered_map<std::string_view, std::string_view> names(&pool), emails(&pool);
            parseMailmap(in, names, emails);
            break;
        }
        case 8: {  // HEAD, packed-refs and one loose ref, split at the first two NULs
            size_t z1 = in.find('\0');
            size_t z2 = z1 == std::string_view::npos ? z1 : in.find('\0', z1 + 1);
            writeFile("HEAD", in.substr(0, z1));
            writeFile("packed-refs", z1 == std::string_view::npos ? "" : in.substr(z1 + 1, z2 - z1 - 1));
            writeFile("refs/heads/main", z2 == std::string_view::npos ? "" : in.substr(z2 + 1));
            // The same bytes as git's lock file of the branch, which no walk
            // may take for a ref.
            writeFile("refs/heads/main.lock", z2 == std::string_view::npos ? "" : in.substr(z2 + 1));
            FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            GitRepo repo(&pool, dir.get());
            (void)getHEAD(&pool, dir.get());
            // Every ref listed has a name git takes, packed or loose.
            for (std::string_view prefix : {"refs/heads/", "refs/tags/"}) {
                auto refs = prefix == "refs/heads/" ? getHeads(repo, &pool) : getTags(repo, &pool);
                if (!refs.ok()) continue;
                for (const Ref& r : *refs)
                    if (!isRefNameValid(std::string(prefix) + std::string(r.label))) std::abort();
            }
            break;
        }
        case 9: {  // a loose object file through the store
            writeFile("objects/aa/" + std::string(38, 'a'), in);
            FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            GitRepo repo(&pool, dir.get());
            readAll(repo);
            ::unlink((scratch() + "/objects/aa/" + std::string(38, 'a')).c_str());
            break;
        }
        case 10: {  // a pack index checked, then searched for names carved from it
            auto table = PackIndexTable::check({data + 1, size - 1});
            if (!table) break;
            uint8_t raw[20];
            for (size_t at = 0; at + 20 <= in.size() && at < 20 * 64; at += 20) {
                std::memcpy(raw, data + 1 + at, 20);
                (void)table->find(raw);
            }
            break;
        }
        case 11: {  // raw tree entries in Git's order, and a loose header from a stream's start
            TreeEntryReader reader(in);
            RawTreeEntry previous, e;
            for (bool first = true; reader.next(e); first = false) {
                if (!first) (void)compareTreeOrder(previous, e);
                previous = e;
            }
            (void)readLooseHeader({data + 1, size - 1});
            break;
        }
        case 13: {  // a stored mode, and a quoted name at the start of the rest
            const std::optional<TreeMode> mode = readStoredMode(in);
            const RawTreeEntry raw{in, "x", std::string_view()};
            if (raw.isTree() != (mode && mode->type == 40)) std::abort();
            if (mode.has_value() != storedModeBits(in).has_value()) std::abort();
            std::pmr::monotonic_buffer_resource mem;
            Result<UnquotedPrefix> quoted = unquoteQuotedPrefix(&mem, in);
            if (!quoted) break;
            // It ends at its closing quote, within the input, and a whole
            // name of those bytes reads the same.
            if (quoted->length < 2 || quoted->length > in.size() || in[quoted->length - 1] != '"') std::abort();
            if (quoted->name.size() > quoted->length - 2) std::abort();
            Result<std::string_view> whole = unquoteGitName(&mem, in.substr(0, quoted->length));
            if (!whole || *whole != quoted->name) std::abort();
            break;
        }
        case 12: {  // objects/info/alternates, the same text in the store "../alt/objects" it may name
            writeFile("objects/info/alternates", in);
            writeFile("alt/objects/info/alternates", in);
            {
                FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                GitRepo repo(&pool, dir.get());
                readAll(repo);
                if (repo.alternateCount() > GitRepo::kMaxAlternates) std::abort();
            }
            ::unlink((scratch() + "/objects/info/alternates").c_str());
            ::unlink((scratch() + "/alt/objects/info/alternates").c_str());
            break;
        }
    }
    return 0;
}
