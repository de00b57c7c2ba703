/*
 * Serves allocations from power-of-two size classes on top of mmap. BitAllocator picks a class,
 * takes the first free block its bit set shows, and asks its Pager for a mapping only when none is
 * free; freeing such a block just clears its bit. On teardown the blocks of all classes go to the
 * Pager, which keeps some for later use and returns the rest to the kernel. The default Pager
 * belongs to one thread, and no lock is taken here.
 */
#include "server/bit_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/error.h"
#include "support/log.h"

namespace mk {

namespace {

// Digits come out lowest first, so they are collected in tmp and then reversed. The do loop runs
// at least once, which makes a null pointer print as "0".
std::string hexAddress(const void* p) {
    char buf[2 + 16 + 1];
    static const char digits[] = "0123456789abcdef";
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = digits[v & 15];
        v >>= 4;
    } while (v != 0);
    int k = 0;
    while (n > 0) buf[k++] = tmp[--n];
    return std::string(buf, static_cast<size_t>(k));
}

size_t hashAddr(uintptr_t a) {
    // Addresses are page-aligned; mix the high bits down.
    uint64_t x = static_cast<uint64_t>(a);
    // The index uses the low bits of the hash. With 4 KiB pages, unmixed addresses would all start
    // at entry 0 in a table of up to 4096 entries, and each lookup would become a long scan.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

}  // namespace

// ---------------------------------------------------------------------------
// BitSet

bool BitSet::grow(size_t newBits) {
    // Sizes are whole 64-bit words: 100 becomes 128.
    newBits = (newBits + 63) / 64 * 64;
    if (newBits <= bits) return true;
    auto* w = static_cast<uint64_t*>(std::malloc(newBits / 8));
    // Nothing has changed yet, so a failed grow leaves the old set usable.
    if (w == nullptr) return false;
    if (bits > 0) std::memcpy(w, words, bits / 8);
    // Added bits must start clear, since a set bit means a block in use.
    std::memset(w + bits / 64, 0, (newBits - bits) / 8);
    std::free(words);
    words = w;
    bits = newBits;
    return true;
}

size_t BitSet::firstClear() const {
    for (size_t i = 0; i < bits / 64; ++i) {
        // A word whose low three bits are set has countr_one 3, so in word 2 the answer is 2 * 64
        // + 3 = 131.
        if (words[i] != ~uint64_t(0)) return i * 64 + static_cast<size_t>(std::countr_one(words[i]));
    }
    // Full or empty set: the result is one past the last bit, so callers compare it with bits
    // before using it.
    return bits;
}

void BitSet::release() {
    std::free(words);
    words = nullptr;
    bits = 0;
}

// ---------------------------------------------------------------------------
// BlockList

bool BlockList::reserveOne() {
    // Makes room in both the array and the hash index ahead of the mapping, so that append has
    // nothing left that can fail and no fresh block is lost.
    if (count == capacity) {
        size_t cap = capacity == 0 ? 16 : capacity * 2;
        auto* a = static_cast<uintptr_t*>(std::malloc(cap * sizeof(uintptr_t)));
        if (a == nullptr) return false;
        if (count > 0) std::memcpy(a, addrs, count * sizeof(uintptr_t));
        std::free(addrs);
        addrs = a;
        capacity = cap;
    }
    // Keep the index at most half full.
    if ((count + 1) * 2 > tableSize) {
        // A table of 32 entries serves 16 blocks; reserving for the 17th doubles it to 64. The
        // size stays a power of two because lookups mask with tableSize - 1.
        size_t size = tableSize == 0 ? 32 : tableSize * 2;
        while ((count + 1) * 2 > size) size *= 2;
        auto* t = static_cast<size_t*>(std::calloc(size, sizeof(size_t)));
        // The array may have grown already; capacity agrees with it, so a later call simply tries
        // the index again.
        if (t == nullptr) return false;
        std::free(table);
        table = t;
        tableSize = size;
        // The new mask changes where each address starts, so every block is entered afresh.
        for (size_t i = 0; i < count; ++i) insertIndex(addrs[i], i);
    }
    return true;
}

// Linear probing. Entries hold pos + 1 because calloc's zero marks an empty one, and the loop ends
// because at least half the table is empty.
void BlockList::insertIndex(uintptr_t addr, size_t pos) {
    size_t mask = tableSize - 1;
    for (size_t i = hashAddr(addr) & mask;; i = (i + 1) & mask) {
        if (table[i] == 0) {
            table[i] = pos + 1;
            return;
        }
    }
}

void BlockList::append(uintptr_t addr) {
    // A successful reserveOne must come before each append.
    MK_ASSERT(count < capacity && (count + 1) * 2 <= tableSize);
    addrs[count] = addr;
    insertIndex(addr, count);
    ++count;
}

size_t BlockList::find(uintptr_t addr) const {
    if (tableSize == 0) return SIZE_MAX;
    size_t mask = tableSize - 1;
    for (size_t i = hashAddr(addr) & mask;; i = (i + 1) & mask) {
        // Blocks are not removed singly, so an empty entry proves the address is absent. SIZE_MAX
        // is the answer for an unknown address.
        if (table[i] == 0) return SIZE_MAX;
        if (addrs[table[i] - 1] == addr) return table[i] - 1;
    }
}

void BlockList::release() {
    std::free(addrs);
    std::free(table);
    addrs = nullptr;
    table = nullptr;
    count = capacity = tableSize = 0;
}

// ---------------------------------------------------------------------------
// Pager

Pager::Pager(size_t pageSize, size_t reserveBytes) : pageSize_(pageSize), bound_(reserveBytes) {
    MK_ASSERT(std::has_single_bit(pageSize) && pageSize >= 4096);
}

// Only blocks handed back are unmapped here. Those still out are known by count alone, not by
// address, so users must return theirs first.
Pager::~Pager() {
    flush();
    release();
    std::free(excess_);
    for (unsigned c = 0; c <= kMaxReservedClass; ++c) std::free(free_[c].items);
    // The uncarved rest of the current chunk is on no list and needs its own call.
    if (freshBegin_ != freshEnd_) kernelUnmap(freshBegin_, static_cast<size_t>(freshEnd_ - freshBegin_));
}

// Each thread builds its own pager at first use. Under AddressSanitizer the reserve is 0, which
// makes map and unmap skip the kept blocks altogether.
Pager& Pager::forThread() {
#if defined(__SANITIZE_ADDRESS__)
    static constexpr size_t kReserve = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr size_t kReserve = 0;
#else
    static constexpr size_t kReserve = kDefaultReserve;
#endif
#else
    static constexpr size_t kReserve = kDefaultReserve;
#endif
    thread_local Pager pager(systemPageSize(), kReserve);
    return pager;
}

unsigned Pager::reservedClass(size_t len) const {
    // Only whole powers of two that are whole pages are kept.
    if (len < pageSize_ || !std::has_single_bit(len)) return UINT_MAX;
    // A block of 16384 bytes is 2^14, so class 14; 12288 bytes is three 4 KiB pages but no power
    // of two, and is not kept.
    const unsigned c = static_cast<unsigned>(std::countr_zero(len));
    return c <= kMaxReservedClass ? c : UINT_MAX;
}

void* Pager::kernelMap(size_t len) {
    ++mapCalls_;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Callers test for null, and MAP_FAILED is not null.
    return p == MAP_FAILED ? nullptr : p;
}

void Pager::kernelUnmap(void* p, size_t len) {
    ++unmapCalls_;
    (void)::munmap(p, len);
}

void Pager::noteMapped(size_t len) {
    outBytes_ += len;
    if (outBytes_ > peakBytes_) peakBytes_ = outBytes_;
    const unsigned c = reservedClass(len);
    if (c == UINT_MAX) return;
    // The peak since the last flush tells flush how many blocks of the class were needed at once.
    if (++out_[c] > peak_[c]) peak_[c] = out_[c];
}

// Tries a kept block first, then, for a single page, the carved chunk, and last the kernel. On
// failure it returns null and the bytes out stay as they were.
void* Pager::map(size_t len) {
    void* p = nullptr;
    const unsigned c = reservedClass(len);
    if (c == UINT_MAX || bound_ == 0) {
        p = kernelMap(len);
    } else if (Stack& st = free_[c]; st.count > 0) {
        p = st.items[--st.count];
        reservedBytes_ -= len;
        // Callers may count on fresh memory reading as zero.
        std::memset(p, 0, len);
    } else if (len != pageSize_) {
        p = kernelMap(len);
    } else {
        if (freshBegin_ == freshEnd_) {
            // A request maps slabs by the hundred: one call for many.
            void* chunk = kernelMap(pageSize_ * kPagesPerChunk);
            if (chunk != nullptr) {
                freshBegin_ = static_cast<char*>(chunk);
                freshEnd_ = freshBegin_ + pageSize_ * kPagesPerChunk;
            }
        }
        if (freshBegin_ != freshEnd_) {
            // Chunk pages have never been handed out and still read as zero from mmap, so they
            // need no memset.
            p = freshBegin_;
            freshBegin_ += pageSize_;
        } else {
            // The chunk could not be mapped, but one page alone may still fit.
            p = kernelMap(len);
        }
    }
    if (p != nullptr) noteMapped(len);
    return p;
}

void Pager::addExcess(void* p, size_t len) {
    if (excessCount_ == excessCapacity_) {
        const size_t cap = excessCapacity_ == 0 ? 256 : excessCapacity_ * 2;
        auto* ranges = static_cast<Range*>(std::realloc(excess_, cap * sizeof(Range)));
        if (ranges == nullptr) {
            // With no room to note the range, it goes back at once; a failed realloc leaves the
            // old list whole.
            kernelUnmap(p, len);
            return;
        }
        excess_ = ranges;
        excessCapacity_ = cap;
    }
    excess_[excessCount_++] = Range{static_cast<char*>(p), len};
}

void Pager::unmap(void* p, size_t len) {
    if (p == nullptr) return;
    // Clamped, because an unsigned count going below zero would wrap to a huge value.
    outBytes_ -= std::min(outBytes_, len);
    const unsigned c = reservedClass(len);
    if (c != UINT_MAX && out_[c] > 0) --out_[c];
    if (c == UINT_MAX || bound_ == 0) {
        addExcess(p, len);
        return;
    }
    // Kept until the flush decides; the request hands everything back at
    // once, so nothing waits here long.
    Stack& st = free_[c];
    if (st.count == st.capacity) {
        const size_t cap = st.capacity == 0 ? 64 : st.capacity * 2;
        auto* items = static_cast<void**>(std::realloc(st.items, cap * sizeof(void*)));
        if (items == nullptr) {
            addExcess(p, len);
            return;
        }
        st.items = items;
        st.capacity = cap;
    }
    st.items[st.count++] = p;
    reservedBytes_ += len;
}

// Skips both the kept blocks and the excess list, so a large block leaves the process at once
// instead of waiting for a flush.
void Pager::unmapNow(void* p, size_t len) {
    if (p == nullptr) return;
    outBytes_ -= std::min(outBytes_, len);
    const unsigned c = reservedClass(len);
    if (c != UINT_MAX && out_[c] > 0) --out_[c];
    kernelUnmap(p, len);
}

void Pager::flush() {
    // A period that grew past the bound does not change the wants, so one outsized request does
    // not shape what is kept for ordinary ones.
    if (peakBytes_ - baseBytes_ <= bound_) {
        for (unsigned c = 0; c <= kMaxReservedClass; ++c) {
            // Wants are scaled by kWantShift. They rise at once to a new peak but fade by an
            // eighth plus one per flush: 80 becomes 69. The added one lets small values reach
            // zero, and min stops them wrapping.
            const size_t faded = want_[c] - std::min(want_[c], (want_[c] >> 3) + 1);
            want_[c] = std::max(peak_[c] << kWantShift, faded);
        }
    }
    // Blocks still out at the flush are the starting level of the next period.
    for (unsigned c = 0; c <= kMaxReservedClass; ++c) peak_[c] = out_[c];
    peakBytes_ = baseBytes_ = outBytes_;
    // Smaller classes first: every request needs slabs.
    size_t kept = 0;
    for (unsigned c = 0; c <= kMaxReservedClass; ++c) {
        Stack& st = free_[c];
        const size_t len = size_t(1) << c;
        size_t keep = std::min(st.count, wanted(c));
        // Cut to what the bound still allows: with 200000 bytes left and blocks of 65536, three
        // stay. kept never exceeds bound_, so the subtraction cannot wrap.
        if (kept + keep * len > bound_) keep = (bound_ - kept) / len;
        kept += keep * len;
        if (st.count == keep) continue;
        // Single pages are carved side by side: keeping the lowest and
        // handing back the rest in runs leaves few holes, so few mappings.
        if (keep > 0) std::sort(st.items, st.items + st.count);
        for (size_t i = keep; i < st.count; ++i) addExcess(st.items[i], len);
        reservedBytes_ -= (st.count - keep) * len;
        st.count = keep;
    }
    giveBack();
}

// Gives back every kept block but leaves the wants alone, so later flushes still know what was
// needed.
void Pager::release() {
    for (unsigned c = 0; c <= kMaxReservedClass; ++c) {
        Stack& st = free_[c];
        for (size_t i = 0; i < st.count; ++i) addExcess(st.items[i], size_t(1) << c);
        st.count = 0;
    }
    reservedBytes_ = 0;
    giveBack();
}

void Pager::giveBack() {
    if (excessCount_ == 0) return;
    // Slabs carved from one chunk lie side by side: sorted, most of what a
    // large request leaves goes back in a few calls.
    std::sort(excess_, excess_ + excessCount_, [](const Range& a, const Range& b) { return a.start < b.start; });
    Range run = excess_[0];
    for (size_t i = 1; i < excessCount_; ++i) {
        // Two 4096-byte ranges at 0x1000 and 0x2000 become one munmap of 8192 bytes. A single call
        // may span several mappings.
        if (excess_[i].start == run.start + run.len) {
            run.len += excess_[i].len;
            continue;
        }
        kernelUnmap(run.start, run.len);
        run = excess_[i];
    }
    // The loop unmaps a run only when the next begins, so the last one is still open.
    kernelUnmap(run.start, run.len);
    excessCount_ = 0;
}

// ---------------------------------------------------------------------------
// BitAllocator

BitAllocator::BitAllocator(size_t pageSize, Pager* pager, size_t budget)
    : pageSize_(pageSize), pager_(pager != nullptr ? pager : &Pager::forThread()), budget_(budget) {
    MK_ASSERT(std::has_single_bit(pageSize) && pageSize >= 4096 && pageSize <= 65536);
    for (unsigned c = 0; c < kSlabClasses; ++c) {
        slab_[c].sizeClass = static_cast<uint8_t>(c);
        // Class 3 has slots of 8 bytes, 512 of them in a 4096-byte slab.
        slab_[c].slotSize = size_t(1) << c;
        slab_[c].slotsPerSlab = pageSize >> c;
    }
}

BitAllocator::~BitAllocator() { deinitPager(); }

unsigned BitAllocator::sizeClass(size_t len, uint8_t log2Align) {
    // 100 bytes give bit_width(99) = 7, a block of 128. Slots are aligned to their own size within
    // a slab, so an alignment of 256 is met by raising the class to 8.
    unsigned c = len <= 1 ? 0 : static_cast<unsigned>(std::bit_width(len - 1));
    return c > log2Align ? c : log2Align;
}

bool BitAllocator::charge(size_t len) {
    // After the first refusal the limit rises by kAnswerGrace, so some later requests can still
    // succeed. A budget too near kUnbounded is left as it is, to keep the sum from overflowing.
    const size_t limit = !refused_ || budget_ > kUnbounded - kAnswerGrace ? budget_ : budget_ + kAnswerGrace;
    // Testing len first keeps limit - len from wrapping.
    if (len <= limit && charged_ <= limit - len) {
        charged_ += len;
        return true;
    }
    if (!refused_) {
        refused_ = true;
        log::warningIn("BitAllocator", "request memory budget of ", budget_, " bytes reached: ", charged_,
                       " mapped, ", len, " more refused");
    }
    return false;
}

void* BitAllocator::pagerMap(size_t len) {
    // Counted as the kernel maps it, in whole pages.
    const size_t mapped = len > SIZE_MAX - (pageSize_ - 1) ? SIZE_MAX : (len + pageSize_ - 1) & ~(pageSize_ - 1);
    // Charged in whole pages, so 5000 bytes count as 8192 with 4 KiB pages; the charge is undone
    // if the mapping fails.
    if (!charge(mapped)) return nullptr;
    void* p = pager_->map(len);
    if (p == nullptr) charged_ -= mapped;
    return p;
}

void* BitAllocator::bitAlloc(size_t len, uint8_t log2Align) {
    MK_ASSERT(!released_);
    unsigned c = sizeClass(len, log2Align);
    if (c < kSlabClasses) return slabAlloc(slab_[c]);
    if (c <= kMaxClass) {
        PageClass& pc = page_[c - kSlabClasses];
        size_t i = pc.inUse.firstClear();
        // The set usually has more bits than there are blocks, so a clear bit may have no block
        // behind it yet.
        if (i < pc.inUse.bits && i < pc.blocks.count) {
            pc.inUse.set(i);
            return reinterpret_cast<void*>(pc.blocks.addrs[i]);
        }
        // Every step that can fail without a mapping comes before pagerMap.
        if (!pc.blocks.reserveOne()) return nullptr;
        if (pc.inUse.bits == pc.blocks.count) {
            size_t want = pc.inUse.bits * 2 > 4096 ? pc.inUse.bits * 2 : 4096;
            if (!pc.inUse.grow(want)) return nullptr;
        }
        void* p = pagerMap(size_t(1) << c);
        if (p == nullptr) return nullptr;
        pc.blocks.append(reinterpret_cast<uintptr_t>(p));
        // mapped still holds the old block count here, which is the new block's position.
        pc.inUse.set(pc.mapped);
        ++pc.mapped;
        return p;
    }
    // Blocks above the largest class are recorded in no list: deinitPager does not return them, so
    // each needs its own bitFree.
    void* p = pagerMap(len);
    if (p == nullptr) return nullptr;
    log::debugIn("BitAllocator", "alloc bigger than max_class: Pager.map(", len, ") = u8@", hexAddress(p));
    return p;
}

void* BitAllocator::slabAlloc(SlabClass& sc) {
    size_t i = sc.inUse.firstClear();
    if (i < sc.inUse.bits && i / sc.slotsPerSlab < sc.slabs.count) {
        sc.inUse.set(i);
        // With 512 slots of 8 bytes, bit 1000 is slot 488 of slab 1, at offset 3904.
        return reinterpret_cast<void*>(sc.slabs.addrs[i / sc.slotsPerSlab] + (i % sc.slotsPerSlab) * sc.slotSize);
    }
    size_t n = sc.slabs.count * sc.slotsPerSlab;
    if (sc.inUse.bits <= n) {
        size_t want = sc.inUse.bits * 2 > 4096 ? sc.inUse.bits * 2 : 4096;
        // With pages above 4 KiB a slab of the small classes holds more slots
        // than one doubling adds; the set must cover every slot of every slab.
        if (want < n + sc.slotsPerSlab) want = n + sc.slotsPerSlab;
        if (!sc.inUse.grow(want)) return nullptr;
    } else if (sc.inUse.bits < n + sc.slotsPerSlab) {
        if (!sc.inUse.grow(n + sc.slotsPerSlab)) return nullptr;
    }
    if (!sc.slabs.reserveOne()) return nullptr;
    void* p = pagerMap(pageSize_);
    if (p == nullptr) return nullptr;
    sc.slabs.append(reinterpret_cast<uintptr_t>(p));
    // n is the first slot of the new slab, the one returned.
    sc.inUse.set(n);
    ++sc.mapped;
    return p;
}

void BitAllocator::slabFree(SlabClass& sc, uintptr_t addr) {
    // Slabs are page-aligned, so masking finds the start: with 4 KiB pages, 0x7018 lies in slab
    // 0x7000, and for 8-byte slots it is slot 3.
    uintptr_t slab = addr & ~(static_cast<uintptr_t>(pageSize_) - 1);
    size_t pos = sc.slabs.find(slab);
    MK_ASSERT(pos != SIZE_MAX);
    size_t slot = (addr - slab) / sc.slotSize;
    sc.inUse.clear(pos * sc.slotsPerSlab + slot);
}

// Length and alignment must be those of the allocation, since the class is worked out again from
// them. After deinitPager a free does nothing, so containers may be destroyed later than their
// memory.
void BitAllocator::bitFree(void* p, size_t len, uint8_t log2Align) {
    if (p == nullptr || released_) return;
    unsigned c = sizeClass(len, log2Align);
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    if (c < kSlabClasses) {
        slabFree(slab_[c], addr);
        return;
    }
    if (c <= kMaxClass) {
        PageClass& pc = page_[c - kSlabClasses];
        size_t pos = pc.blocks.find(addr);
        MK_ASSERT(pos != SIZE_MAX);
        pc.inUse.clear(pos);
        return;
    }
    log::debugIn("BitAllocator", "free bigger than max_class: Pager.unmap(u8@", hexAddress(p), "[", len, "])");
    pager_->unmapNow(p, len);
    // Must round as pagerMap does. Blocks of the classes stay charged when freed, because they
    // stay mapped.
    charged_ -= (len + pageSize_ - 1) & ~(pageSize_ - 1);
}

void BitAllocator::deinitPager() {
    if (released_) return;
    // Set first, so the destructor's second call returns early. Blocks go back even if still in
    // use, and bitAlloc asserts from now on.
    released_ = true;
    for (unsigned c = 0; c < kSlabClasses; ++c) {
        SlabClass& sc = slab_[c];
        for (size_t i = 0; i < sc.slabs.count; ++i) pager_->unmap(reinterpret_cast<void*>(sc.slabs.addrs[i]), pageSize_);
        sc.slabs.release();
        sc.inUse.release();
        sc.mapped = 0;
    }
    for (unsigned c = kSlabClasses; c <= kMaxClass; ++c) {
        PageClass& pc = page_[c - kSlabClasses];
        for (size_t i = 0; i < pc.mapped; ++i) pager_->unmap(reinterpret_cast<void*>(pc.blocks.addrs[i]), size_t(1) << c);
        pc.inUse.release();
        pc.blocks.release();
        pc.mapped = 0;
    }
    charged_ = 0;
    // Only now does the pager have everything back and can choose what to keep.
    pager_->flush();
}

void* BitAllocator::do_allocate(size_t bytes, size_t alignment) {
    // Zero bytes still get a slot of their own.
    if (bytes == 0) bytes = 1;
    // The alignment is a power of two, so countr_zero is its log2: 16 gives 4.
    void* p = bitAlloc(bytes, static_cast<uint8_t>(std::countr_zero(alignment)));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void BitAllocator::do_deallocate(void* p, size_t bytes, size_t alignment) {
    if (bytes == 0) bytes = 1;
    bitFree(p, bytes, static_cast<uint8_t>(std::countr_zero(alignment)));
}

size_t systemPageSize() {
    static const size_t size = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        // When sysconf fails, the largest page size accepted is assumed. The range checked next is
        // the one BitAllocator's constructor asserts.
        size_t s = v < 1 ? 65536 : static_cast<size_t>(v);
        if (!std::has_single_bit(s) || s < 4096 || s > 65536) panic("unsupported page size");
        return s;
    }();
    return size;
}

}  // namespace mk
