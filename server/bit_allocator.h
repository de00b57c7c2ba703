// bit_allocator.h: the per-request allocator.
//
// One `BitAllocator` serves one request on one worker thread. Every block it
// hands out comes from its thread's `Pager`; freed blocks are only marked
// free and handed out again within the request; `deinitPager` (run by the
// destructor, or called early by the request frame) hands everything back
// at once, so nothing allocated for a request outlives it.
//
// The `Pager` is the page layer under it, one per thread. Mapping and
// unmapping every slab with its own system call made workers queue on the
// process's memory-map lock (and unmapping costs a TLB shoot-down on every
// core, and the memory a page fault per page when touched again), so the
// pager keeps a bounded reserve of the mappings handed back and hands them
// out again, zeroed like fresh ones. What it keeps is what the recent
// requests that fit the bound needed, class by class: a request that maps
// more than the bound (a history walk, a code search) teaches it nothing,
// so that the thousands of pages it hands back cannot crowd out the few
// blocks every ordinary request wants, which would then be mapped, faulted
// in and unmapped on every request from then on. An allocator must be torn
// down on the thread that made it.
//
// Size classes: c = max(ceil(log2(len)), log2(alignment)), len 1 in class 0.
//   classes 0..11  (1 B .. 2 KiB)   slots of one-page slabs
//   classes 12..31 (4 KiB .. 2 GiB) whole mapped blocks, reused lowest-first
//   above 31                        a direct mapping of exactly len bytes,
//                                    not recorded (logged at level debug)
// No block is ever grown in place: resizing callers allocate, copy, free.
//
// Budget: a request may hold at most its budget of mapped memory (slabs,
// blocks and direct mappings, counted at their mapped length). An
// allocation past it is refused like one the kernel refuses, so a page that
// would grow without bound fails with OutOfMemory while the other workers
// go on. The first refusal opens a small grace above the budget, so that the
// frame can still build the answer that reports it.
//
// It is a `std::pmr::memory_resource`, so request data goes into pmr
// containers. By that interface's contract `allocate` throws std::bad_alloc
// when memory runs out; code that must not unwind calls `tryAllocate`
// (support/memory.h), which returns null instead. The request frame turns
// an escaped std::bad_alloc into the error OutOfMemory.
//
// The bookkeeping (bit sets, block lists, address indexes) lives in the
// process's general heap, never in the blocks it manages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

namespace mk {

// A growable bit set over malloc; grows only by explicit request.
struct BitSet {
    uint64_t* words = nullptr;
    size_t bits = 0;  // length in bits, a multiple of 64

    // Grows to at least `newBits` (rounded up to 64), new bits clear.
    bool grow(size_t newBits);
    // The first clear bit, or `bits` when every bit is set.
    size_t firstClear() const;
    void set(size_t i) { words[i / 64] |= uint64_t(1) << (i % 64); }
    void clear(size_t i) { words[i / 64] &= ~(uint64_t(1) << (i % 64)); }
    bool test(size_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
    void release();
};

// Addresses in mapping order, with an index from address to position.
struct BlockList {
    uintptr_t* addrs = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    // Open-addressing table of positions + 1 (0 = empty slot).
    size_t* table = nullptr;
    size_t tableSize = 0;  // a power of two, or 0

    // Makes room for one more entry (list and index). False on no memory.
    bool reserveOne();
    // Appends; reserveOne() must have succeeded.
    void append(uintptr_t addr);
    // Position of `addr`, or SIZE_MAX.
    size_t find(uintptr_t addr) const;
    void release();

  private:
    void insertIndex(uintptr_t addr, size_t pos);
};

struct PageClass {
    BlockList blocks;
    BitSet inUse;
    size_t mapped = 0;
};

struct SlabClass {
    BitSet inUse;
    BlockList slabs;
    uint8_t sizeClass = 0;
    size_t slotSize = 0;
    size_t slotsPerSlab = 0;
    size_t mapped = 0;
};

// Anonymous private read-write mappings with a reserve. Lengths are
// multiples of the page size; a mapping is always handed back whole, with
// the length it was handed out with.
class Pager {
  public:
    // Mappings of up to 2^kMaxReservedClass bytes are kept; bigger ones
    // always go back to the kernel.
    static constexpr unsigned kMaxReservedClass = 21;  // 2 MiB
    // What a worker keeps by default: enough for a blob page of a large
    // file at the end of a long delta chain (about 10 MiB); a history walk
    // goes past any bound worth keeping while the worker is idle.
    static constexpr size_t kDefaultReserve = size_t(16) << 20;

    // `reserveBytes`: the most the reserve keeps between requests.
    Pager(size_t pageSize, size_t reserveBytes);
    ~Pager();
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;

    // `Pager.map`: zeroed memory of `len` bytes, page-aligned; null when the
    // kernel refuses.
    void* map(size_t len);
    // `Pager.unmap`: into the reserve until the next `flush`, or, for a
    // length the reserve never keeps, onto a list that `flush` gives back
    // to the kernel.
    void unmap(void* p, size_t len);
    // The end of a request: learns what it needed, then keeps of the
    // reserve what the recent requests within the bound needed and gives
    // back the rest, neighbouring mappings joined into one call. The
    // allocator calls it at the end of its teardown.
    void flush();
    // Gives a mapping of any length back to the kernel at once.
    void unmapNow(void* p, size_t len);
    // Gives the whole reserve back to the kernel, keeping what was learnt:
    // a worker with nothing to do holds no memory for the next request.
    void release();

    size_t pageSize() const { return pageSize_; }
    size_t reserved() const { return reservedBytes_; }
    size_t reserveBound() const { return bound_; }
    // How many mappings of 2^c bytes the reserve keeps at the next flush.
    size_t wanted(unsigned c) const {
        return c <= kMaxReservedClass ? (want_[c] + (size_t(1) << kWantShift) - 1) >> kWantShift : 0;
    }
    // System calls made so far, for tests and benchmarks.
    size_t mapCalls() const { return mapCalls_; }
    size_t unmapCalls() const { return unmapCalls_; }

    // The calling thread's pager, made on first use with the default
    // reserve (none in sanitizer builds, where a use after the request must
    // still fault).
    static Pager& forThread();

  private:
    struct Stack {
        void** items = nullptr;
        size_t count = 0;
        size_t capacity = 0;
    };
    // Single pages are mapped this many at a time and carved.
    static constexpr size_t kPagesPerChunk = 64;

    unsigned reservedClass(size_t len) const;
    void* kernelMap(size_t len);
    void kernelUnmap(void* p, size_t len);
    // Onto the list `giveBack` hands to the kernel.
    void addExcess(void* p, size_t len);
    void giveBack();
    void noteMapped(size_t len);

    size_t pageSize_;
    size_t bound_;
    size_t reservedBytes_ = 0;
    size_t mapCalls_ = 0;
    size_t unmapCalls_ = 0;
    Stack free_[kMaxReservedClass + 1];
    // Of the request under way: mappings of each class out now and at most,
    // and bytes out now and at most, of any length.
    size_t out_[kMaxReservedClass + 1] = {};
    size_t peak_[kMaxReservedClass + 1] = {};
    size_t outBytes_ = 0;
    size_t peakBytes_ = 0;
    size_t baseBytes_ = 0;  // out at the last flush
    // What the reserve keeps of each class, in sixteenths of a mapping: the
    // most a recent request within the bound had out, fading by an eighth a
    // request, so that one larger page among small ones does not keep its
    // memory for long, while a block every few requests use stays.
    static constexpr unsigned kWantShift = 4;
    size_t want_[kMaxReservedClass + 1] = {};
    struct Range {
        char* start;
        size_t len;
    };
    Range* excess_ = nullptr;
    size_t excessCount_ = 0;
    size_t excessCapacity_ = 0;
    // The untouched rest of the last chunk of single pages.
    char* freshBegin_ = nullptr;
    char* freshEnd_ = nullptr;
};

class BitAllocator final : public std::pmr::memory_resource {
  public:
    static constexpr unsigned kMaxClass = 31;
    static constexpr unsigned kSlabClasses = 12;  // 0..11

    // What one request may map by default. The heaviest legitimate pages
    // (a long history walk with its base cache, a diff of two files at
    // the whole-object bound, each in a block of twice its size) stay well
    // below it, while a worker per core each at the budget still fits a
    // small machine's memory.
    static constexpr size_t kDefaultBudget = size_t(512) << 20;
    // What the first refusal allows above the budget: the frame's error
    // answer and its clean-up.
    static constexpr size_t kAnswerGrace = size_t(1) << 20;
    // A budget that never refuses (tools and tests that map on purpose).
    static constexpr size_t kUnbounded = SIZE_MAX;

    // `pageSize` must be a power of two from 4 KiB to 64 KiB. Memory comes
    // from `pager` (the thread's when null), whose page size must match.
    // `budget`: the most this allocator maps (see above).
    explicit BitAllocator(size_t pageSize, Pager* pager = nullptr, size_t budget = kDefaultBudget);
    ~BitAllocator() override;
    BitAllocator(const BitAllocator&) = delete;
    BitAllocator& operator=(const BitAllocator&) = delete;

    // `log2Align` is the alignment's base-2 logarithm; len >= 1. Null when
    // out of memory.
    void* bitAlloc(size_t len, uint8_t log2Align);
    void bitFree(void* p, size_t len, uint8_t log2Align);
    // The allocator interface's resize and remap: always refused.
    static bool resize(void*, size_t, uint8_t, size_t) { return false; }
    static void* remap(void*, size_t, uint8_t, size_t) { return nullptr; }

    // Hands every slab and recorded block back to the pager, in use or not.
    // Idempotent; the allocator must not hand out memory afterwards.
    void deinitPager();

    static unsigned sizeClass(size_t len, uint8_t log2Align);
    size_t pageSize() const { return pageSize_; }
    size_t budget() const { return budget_; }
    // Bytes mapped for this request so far, at their mapped length.
    size_t charged() const { return charged_; }
    // Whether an allocation has been refused for the budget.
    bool refused() const { return refused_; }

    // Introspection for tests.
    const SlabClass& slabClass(unsigned c) const { return slab_[c]; }
    const PageClass& pageClass(unsigned c) const { return page_[c - kSlabClasses]; }

  private:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* p, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    void* slabAlloc(SlabClass& sc);
    void slabFree(SlabClass& sc, uintptr_t addr);
    // Maps `len` bytes from the pager once the budget allows them.
    void* pagerMap(size_t len);
    bool charge(size_t len);

    size_t pageSize_;
    Pager* pager_;
    size_t budget_;
    size_t charged_ = 0;
    bool refused_ = false;
    bool released_ = false;
    SlabClass slab_[kSlabClasses];
    PageClass page_[kMaxClass + 1 - kSlabClasses];
};

// The system page size, read once per process; a reported value below 1
// counts as 64 KiB. Stops the process when it is not a power of two from
// 4 KiB to 64 KiB.
size_t systemPageSize();

}  // namespace mk
