// commit_graph.h: a repository's commit-graph file, read so that a history
// walk can step from commit to first parent without inflating commits, and
// skip commits whose changed-path Bloom filter says a path did not change.
//
// Layout (all numbers big-endian):
//
//   OFFSET  SIZE      DESCRIPTION
//        0     4      "CGPH"
//        4     1      version, 1
//        5     1      hash version, 1 (SHA-1)
//        6     1      number of chunks C
//        7     1      number of base graphs (0 for a lone file)
//        8  12(C+1)   chunk table: 4-byte id, 8-byte offset; the last row
//                     has id 0 and the offset where the chunks end
//
//   OIDF  256 x 4     fan-out: commits whose first id byte is <= i
//   OIDL  N x 20      commit ids, sorted
//   CDAT  N x 36      root tree id (20), first and second parent positions
//                     (4 + 4; 0x70000000 none, second with its top bit set:
//                     an index into EDGE), generation and time (8)
//   BIDX  N x 4       end of each commit's filter within BDAT's data
//   BDAT  12 + data   hash version (1 or 2), hashes per key, bits per
//                     entry; then the filters
//   (end)       20    SHA-1 of every byte before it
//
// A commit's filter holds every path its first-parent diff changed and
// every folder above them; a commit that changed too many paths has a
// filter of all ones, and one without a filter an empty one ("maybe").
// The file is only ever replaced whole, so a mapping stays right for the
// commits it holds whatever happens to the file later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "repo/git_repo.h"
#include "support/fd.h"

namespace mk::git {

// The two hashes a path's key is made from; the filter's k bit positions
// are h0 + i * h1.
struct BloomKey {
    uint32_t h0 = 0, h1 = 0;
};

// Git's murmur3 over `data`. Version 1 filters were written with bytes
// above 0x7f sign-extended; version 2 reads them as unsigned.
uint32_t bloomMurmur3(uint32_t seed, std::string_view data, int version);

class CommitGraph {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The graph of the repository whose directory is `dirFd`
    // (objects/info/commit-graph); nullptr when it has none or the file is
    // damaged (its shape, or its checksum over every byte), so that callers
    // read commits the usual way.
    static std::shared_ptr<const CommitGraph> open(int dirFd);
    // As `open`, but mapped once per file for the whole process: callers
    // get the graph already read as long as the file is the same (same
    // inode, size and modification time); a rewritten file is read afresh,
    // and the old mapping lives on with those still holding it.
    static std::shared_ptr<const CommitGraph> shared(int dirFd);
    // Over bytes that outlive the graph (tests).
    static std::shared_ptr<const CommitGraph> parse(std::string_view bytes);

    uint32_t size() const { return count_; }
    // The position of commit `id`, or kNone.
    uint32_t find(const ObjId& id) const;
    ObjId id(uint32_t pos) const;
    ObjId rootTree(uint32_t pos) const;
    // The first parent's position; kNone for a commit without parents.
    // A damaged position also gives kNone through `damaged`.
    uint32_t firstParent(uint32_t pos, bool& damaged) const;

    bool hasBloom() const { return bloomHashes_ > 0; }
    BloomKey bloomKey(std::string_view path) const;
    // False when the commit's filter shows `key`'s path unchanged by it;
    // true when it may have changed (or the commit has no filter).
    bool mayHaveChanged(uint32_t pos, const BloomKey& key) const;

  private:
    CommitGraph() = default;

    Mapping mapping_;
    std::string_view bytes_;
    uint32_t count_ = 0;
    const unsigned char* fanout_ = nullptr;
    const unsigned char* oids_ = nullptr;
    const unsigned char* data_ = nullptr;
    const unsigned char* bloomIndex_ = nullptr;
    const unsigned char* bloomData_ = nullptr;
    uint64_t bloomDataSize_ = 0;
    uint32_t bloomVersion_ = 0;
    uint32_t bloomHashes_ = 0;
};

}  // namespace mk::git
