// commit_archive.h: a commit's tree as a tar archive, plain or in a gzip
// member, streamed into a writer.
//
// Entries follow the depth-first walk of the tree (a folder's own entry,
// then its contents), each named PREFIX "/" PATH. Folders and submodules
// are directories; files and symbolic links regular files holding the blob
// (a link's target as text). Permissions are the entry's own (644, 755), or
// 775 for a directory and 664 for a file when the mode has none. Every
// entry's time is the author time (0 before 1970). Names longer than the
// ustar fields take a GNU long-name entry. Data is padded to 512-byte
// blocks and the archive ends with the two zero blocks readers look for.
//
// An entry named "", "." or "..", or holding "/" (a tree no git writes),
// would land outside the archive's folder when extracted, and one named
// ".git" (in any case, with dots or blanks after it, or as "git~1") as a
// repository of whoever unpacks it: such an entry is left out, with what is
// under it, and one warning per archive says how many were. Other names,
// control bytes and long names included, are kept as git archive keeps
// them.
//
//   TRY(writeCommitArchive(repo, body, commit, entry.hypen_name, Compression::Gzip));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <zlib.h>

#include "repo/git_repo.h"
#include "server/response.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Collects small writes into 4096-byte writes to `inner`; flush() hands on
// the rest.
class BufferedWriter final : public Writer {
  public:
    explicit BufferedWriter(Writer& inner) : inner_(inner) {}
    Status write(std::string_view bytes) override;
    Status flush();

  private:
    Writer& inner_;
    char buf_[4096];
    size_t n_ = 0;
};

// A gzip member (zlib's deflate at the default level: the header
// 1f 8b 08 00 00 00 00 00 00 03) written to `inner` through a 4096-byte
// buffer. finish() writes the last block and the CRC-32 and length trailer.
class GzipWriter final : public Writer {
  public:
    static Result<std::unique_ptr<GzipWriter>> start(Writer& inner);
    ~GzipWriter() override;
    Status write(std::string_view bytes) override;
    Status finish();

  private:
    explicit GzipWriter(Writer& inner) : inner_(inner) {}
    Status pump(int flush);
    Writer& inner_;
    z_stream z_{};
    bool open_ = false;
    unsigned char out_[4096];
};

// The ustar writer.
class TarWriter {
  public:
    TarWriter(Writer& w, std::string_view prefix, uint64_t mtime) : w_(w), prefix_(prefix), mtime_(mtime) {}
    // `perm` is the three octal digits as a number (0644); 0 takes the default.
    Status directory(std::string_view path, unsigned perm);
    Status file(std::string_view path, unsigned perm, std::string_view data);
    // A file of `size` bytes that `fill` writes, a piece at a time, to the
    // writer it is given; it must write exactly `size` bytes.
    template <class Fill>
    Status file(std::string_view path, unsigned perm, uint64_t size, Fill&& fill) {
        TRY(entry(path, false, perm, size));
        TRY(fill(w_));
        return pad(size);
    }
    // The two zero blocks.
    Status finish();

  private:
    Status header(std::string_view name, char type, unsigned perm, uint64_t size);
    Status entry(std::string_view path, bool dir, unsigned perm, uint64_t size);
    Status pad(uint64_t size);
    Writer& w_;
    std::string_view prefix_;
    uint64_t mtime_;
};

enum class Compression { None, Gzip };

// The whole archive of `commit`'s tree. A tree or blob missing from the
// store is MissingGitObject: the caller answers an error before any byte
// is sent, or ends a started body with it.
Status writeCommitArchive(git::GitRepo& repo, Writer& out, const git::Commit& commit, std::string_view prefix,
                          Compression compression);

// Seconds since 1970 of the commit time, 0 for any time before.
uint64_t archiveTime(const DateTime& at);

// The longest an archive may take to make: the deadline of a git run
// behind a page (git::kGitRunDeadline), since an archive reads and
// compresses every file of a tree as such a run does. MK_ARCHIVE_DEADLINE,
// in milliseconds, read as the process starts, gives another (tests).
std::chrono::milliseconds archiveDeadline();

// Passes an answer's bytes on while the time spent making them stays
// within `deadline`; past it every write fails with ETIMEDOUT, before its
// bytes go on, and passed() says so. The clock runs from the writer's start
// and leaves out the time `body` has spent on the wire waiting on its
// client (ResponseBody::aside): what a slow reader costs is the pacer's to
// judge, and a reader at the minimum pace gets an answer of any size whole.
//
//   MakingDeadline out(watch, args.body, archiveDeadline());
//   Status made = writeCommitArchive(repo, out, ...);
//   if (!made && out.passed()) ...  // cut at the deadline
class MakingDeadline final : public Writer {
  public:
    using Clock = std::chrono::steady_clock;
    MakingDeadline(Writer& inner, const ResponseBody& body, std::chrono::milliseconds deadline)
        : inner_(inner), body_(body), deadline_(deadline), start_(Clock::now()) {}
    Status write(std::string_view bytes) override;
    bool passed() const { return passed_; }
    // The bytes passed on so far.
    uint64_t made() const { return made_; }
    // The time spent making so far.
    Clock::duration making() const { return Clock::now() - start_ - body_.aside(); }

  private:
    Writer& inner_;
    const ResponseBody& body_;
    std::chrono::milliseconds deadline_;
    Clock::time_point start_;
    uint64_t made_ = 0;
    bool passed_ = false;
};

}  // namespace mk
