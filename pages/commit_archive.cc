// commit_archive.cc: the tar writer, the gzip member and the walk of a
// commit's tree into them.
#include "pages/commit_archive.h"

#include <cstring>
#include <memory>

#include "repo/run_bound.h"
#include "support/datetime.h"
#include "support/encode.h"
#include "support/env_bound.h"
#include "support/log.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

// ---- BufferedWriter ----

Status BufferedWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (n_ == 0 && bytes.size() >= sizeof buf_) {
            // A whole buffer's worth or more goes straight through.
            size_t whole = bytes.size() - bytes.size() % sizeof buf_;
            TRY(inner_.write(bytes.substr(0, whole)));
            bytes.remove_prefix(whole);
            continue;
        }
        size_t take = std::min(bytes.size(), sizeof buf_ - n_);
        std::memcpy(buf_ + n_, bytes.data(), take);
        n_ += take;
        bytes.remove_prefix(take);
        if (n_ == sizeof buf_) TRY(flush());
    }
    return {};
}

Status BufferedWriter::flush() {
    if (n_ == 0) return {};
    size_t n = n_;
    n_ = 0;
    return inner_.write(std::string_view(buf_, n));
}

// ---- GzipWriter ----

Result<std::unique_ptr<GzipWriter>> GzipWriter::start(Writer& inner) {
    std::unique_ptr<GzipWriter> g(new (std::nothrow) GzipWriter(inner));
    if (!g) return Error::OutOfMemory;
    // 15 + 16: the largest window, wrapped as gzip; zlib writes the header
    // with no name, time 0 and the operating system 3.
    int rc = deflateInit2(&g->z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) return Error::OutOfMemory;
    if (rc != Z_OK) return Error::Unexpected;
    g->open_ = true;
    return g;
}

GzipWriter::~GzipWriter() {
    if (open_) deflateEnd(&z_);
}

Status GzipWriter::pump(int flush) {
    for (;;) {
        z_.next_out = out_;
        z_.avail_out = sizeof out_;
        int rc = deflate(&z_, flush);
        if (rc == Z_STREAM_ERROR) return Error::Unexpected;
        size_t have = sizeof out_ - z_.avail_out;
        if (have != 0) TRY(inner_.write(std::string_view(reinterpret_cast<const char*>(out_), have)));
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return {};
        } else if (z_.avail_out != 0) {
            return {};
        }
    }
}

Status GzipWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // avail_in is 32 bits: feed huge blobs in pieces.
        size_t take = std::min<size_t>(bytes.size(), 1u << 30);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(take);
        TRY(pump(Z_NO_FLUSH));
        bytes.remove_prefix(take);
    }
    return {};
}

Status GzipWriter::finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    return pump(Z_FINISH);
}

// ---- TarWriter ----
//
// The ustar header, one 512-byte block:
//
//   OFFSET  SIZE  FIELD
//      0    100   name (NUL-padded)
//    100      8   mode, octal
//    108      8   uid, octal
//    116      8   gid, octal
//    124     12   size, octal (base-256 past 8 GiB)
//    136     12   mtime, octal
//    148      8   checksum: six octal digits, NUL, blank
//    156      1   typeflag: "0" file, "5" directory, "L" GNU long name
//    157    100   linkname
//    257      6   magic "ustar\0"
//    263      2   version "00"
//    265     32   uname
//    297     32   gname
//    329      8   devmajor
//    337      8   devminor
//    345    155   prefix: the name's leading folders
//    500     12   (unused)

namespace {

constexpr size_t kBlock = 512;

void octal(char* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

void sizeField(char* field, uint64_t value) {
    if (value < (uint64_t{1} << 33)) return octal(field, 12, value);
    // GNU's base-256 form for the rare blob of 8 GiB or more.
    field[0] = static_cast<char>(0x80);
    for (size_t i = 11; i >= 1; --i) {
        field[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

}  // namespace

namespace {

// Where a name longer than 100 bytes is cut into the prefix and name
// fields: at the first "/" that leaves at most 155 bytes before it and
// between 1 and 100 after it; none when no "/" does.
std::optional<size_t> ustarCut(std::string_view name) {
    if (name.size() > 256) return std::nullopt;
    for (size_t cut = name.find('/'); cut != std::string_view::npos && cut <= 155; cut = name.find('/', cut + 1)) {
        const size_t tail = name.size() - cut - 1;
        if (tail >= 1 && tail <= 100) return cut;
    }
    return std::nullopt;
}

}  // namespace

Status TarWriter::header(std::string_view name, char type, unsigned perm, uint64_t size) {
    char h[kBlock];
    std::memset(h, 0, sizeof h);
    std::string_view prefix;
    if (name.size() > 100) {
        if (std::optional<size_t> cut = ustarCut(name)) {
            prefix = name.substr(0, *cut);
            name = name.substr(*cut + 1);
        } else {
            name = name.substr(0, 100);  // a long-name entry came before
        }
    }
    std::memcpy(h, name.data(), name.size());
    octal(h + 100, 8, perm);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    sizeField(h + 124, size);
    octal(h + 136, 12, mtime_);
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // An empty view may hold a null pointer, which memcpy must never see.
    if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), prefix.size());
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    octal(h + 148, 7, sum);
    h[155] = ' ';
    return w_.write(std::string_view(h, sizeof h));
}

Status TarWriter::pad(uint64_t size) {
    static constexpr char zeros[kBlock] = {};
    size_t rest = static_cast<size_t>(size % kBlock);
    if (rest == 0) return {};
    return w_.write(std::string_view(zeros, kBlock - rest));
}

Status TarWriter::entry(std::string_view path, bool dir, unsigned perm, uint64_t size) {
    // PREFIX "/" PATH, and "/" after a directory's name.
    std::string name;
    name.reserve(prefix_.size() + path.size() + 2);
    name.append(prefix_).append("/").append(path);
    if (dir) name.push_back('/');
    if (name.size() > 100 && !ustarCut(name)) {
        // The whole name, NUL-terminated, as the data of a long-name entry;
        // the real header then carries its first 100 bytes.
        TRY(header("././@LongLink", 'L', 0644, name.size() + 1));
        TRY(w_.write(std::string_view(name.data(), name.size() + 1)));
        TRY(pad(name.size() + 1));
    }
    return header(name, dir ? '5' : '0', perm != 0 ? perm : (dir ? 0775 : 0664), size);
}

Status TarWriter::directory(std::string_view path, unsigned perm) { return entry(path, true, perm, 0); }

Status TarWriter::file(std::string_view path, unsigned perm, std::string_view data) {
    TRY(entry(path, false, perm, data.size()));
    TRY(w_.write(data));
    return pad(data.size());
}

Status TarWriter::finish() {
    static constexpr char zeros[2 * kBlock] = {};
    return w_.write(std::string_view(zeros, sizeof zeros));
}

// ---- the deadline ----

namespace {

// Read as the process starts, before any thread: a value of the wrong form
// is logged then, not at the first archive.
const std::chrono::milliseconds gArchiveDeadline(envNumber(
    "MK_ARCHIVE_DEADLINE", uint64_t(git::kGitRunDeadline.count()), 1, uint64_t(86400) * 1000,
    "MILLISECONDS (1 to 86400000)", strCat("an archive's making stops at ", git::kGitRunDeadline.count(), " ms")));

}  // namespace

std::chrono::milliseconds archiveDeadline() { return gArchiveDeadline; }

Status MakingDeadline::write(std::string_view bytes) {
    if (passed_ || making() > deadline_) {
        passed_ = true;
        return Error::E_ETIMEDOUT;
    }
    made_ += bytes.size();
    return inner_.write(bytes);
}

// ---- the walk ----

uint64_t archiveTime(const DateTime& at) {
    const int64_t ms = toUnixMillisSigned(at);
    return ms <= 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

namespace {

// Whether `name` opens `word` (in any case) on Windows: up to a ":" (a
// stream of the file) or a "\\" (a folder separator there), and without
// the dots and blanks dropped at the end of a name.
bool sameNameOnDisk(std::string_view name, std::string_view word) {
    name = name.substr(0, name.find_first_of(":\\"));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.size() != word.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != word[i]) return false;
    }
    return true;
}

// A name that extracts outside the archive's folder ("", ".", "..", a
// path), or as a repository's own folder (".git", as case-insensitive and
// Windows file systems see it, its short name "git~1" included; the
// spellings git itself refuses in a path): git's
// checks refuse such trees, and unpacked they would be the hooks and
// configuration of whoever works in the folder. Every other name (control
// bytes, any length) is kept, as `git archive` keeps it.
bool safeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !sameNameOnDisk(name, ".git") && !sameNameOnDisk(name, "git~1");
}

unsigned permOf(const git::TreeMode& mode) {
    return static_cast<unsigned>(mode.perm[0]) * 64 + mode.perm[1] * 8 + mode.perm[2];
}

struct Walk {
    git::GitRepo& repo;
    TarWriter& tar;
    std::string path;
    // The names left out, and the first of them: one warning per archive,
    // since any visitor may ask for the archive of a hostile tree.
    uint64_t refused = 0;
    std::string firstRefused;

    Status tree(const git::ObjId& id) {
        const git::Tree* t = TRY(repo.getTreeUnwrap(id, true));
        const size_t base = path.size();
        for (const git::TreeEntry& e : t->entries) {
            if (!safeName(e.name)) {
                if (refused++ == 0) {
                    firstRefused = strCat("'", id.text(), "' has '");
                    // Percent-encoded: the name may hold line feeds and
                    // terminal controls.
                    appendUrlencodedComponent(firstRefused, e.name);
                    firstRefused.push_back('\'');
                }
                continue;
            }
            path.resize(base);
            if (base != 0) path.push_back('/');
            path.append(e.name);
            switch (e.mode.type) {
                case 40:
                    TRY(tar.directory(path, permOf(e.mode)));
                    TRY(tree(e.id));
                    break;
                case 160: TRY(tar.directory(path, permOf(e.mode))); break;
                default: {
                    // Straight from the object store: a large file costs the
                    // archive no memory of its size.
                    const uint64_t size = TRY(repo.getObjectSize(e.id));
                    TRY(tar.file(path, permOf(e.mode), size, [&](Writer& w) { return repo.writeBlob(e.id, w); }));
                }
            }
        }
        path.resize(base);
        return {};
    }
};

}  // namespace

Status writeCommitArchive(git::GitRepo& repo, Writer& out, const git::Commit& commit, std::string_view prefix,
                          Compression compression) {
    SpanScope span(MK_HERE);
    std::unique_ptr<GzipWriter> gzip;
    if (compression == Compression::Gzip) gzip = TRY(GzipWriter::start(out));
    BufferedWriter buffered(gzip ? static_cast<Writer&>(*gzip) : out);
    // An author time that does not read gives way to the committer's, and
    // that to 0, as a time before 1970 does.
    const std::optional<DateTime>& at = commit.author.at ? commit.author.at : commit.committer.at;
    TarWriter tar(buffered, prefix, at ? archiveTime(*at) : 0);
    Walk walk{repo, tar, {}};
    const Status walked = walk.tree(commit.tree);
    if (walk.refused > 0)
        log::warning("archive: left out ", walk.refused, " entr", walk.refused == 1 ? "y" : "ies",
                     " named to land outside its folder or as a .git; tree ", walk.firstRefused);
    TRY(walked);
    TRY(tar.finish());
    TRY(buffered.flush());
    if (gzip) TRY(gzip->finish());
    return {};
}

}  // namespace mk
