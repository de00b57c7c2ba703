#include "server/bit_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory_resource>
#include <thread>
#include <vector>

#include "support/memory.h"

namespace mk {
namespace {

bool isMapped(void* p) {
    unsigned char vec;
    long page = ::sysconf(_SC_PAGESIZE);
    void* base = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(page - 1));
    return ::mincore(base, 1, &vec) == 0;
}

TEST(BitAllocator, SizeClasses) {
    struct Case {
        size_t len;
        uint8_t align;
        unsigned cls;
    } cases[] = {
        {1, 0, 0},     {2, 0, 1},     {3, 0, 2},           {2048, 0, 11},        {2049, 0, 12},
        {4096, 0, 12}, {3, 4, 4},     {1u << 31, 0, 31},   {(1u << 31) + 1ul, 0, 32}, {16, 3, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(BitAllocator::sizeClass(c.len, c.align), c.cls) << c.len;
}

TEST(BitAllocator, SlotsAreAlignedAndReusedLowestFirst) {
    BitAllocator a(4096);
    void* p = a.bitAlloc(3, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    void* q = a.bitAlloc(16, 0);
    EXPECT_NE(p, q);
    a.bitFree(p, 3, 4);
    EXPECT_EQ(a.bitAlloc(10, 0), p);  // same class, lowest free slot

    void* big = a.bitAlloc(5000, 0);  // class 13, a mapped block
    ASSERT_NE(big, nullptr);
    a.bitFree(big, 5000, 0);
    EXPECT_EQ(a.bitAlloc(8192, 0), big);
    EXPECT_EQ(a.pageClass(13).mapped, 1u);
}

TEST(BitAllocator, SlabBitSetGrowsWithItsSlabs) {
    BitAllocator a(4096);
    std::vector<void*> ptrs;
    for (int i = 0; i < 4096; ++i) ptrs.push_back(a.bitAlloc(1, 0));
    EXPECT_EQ(a.slabClass(0).mapped, 1u);
    EXPECT_EQ(a.slabClass(0).inUse.bits, 4096u);
    // Every slot of the one page, each distinct.
    EXPECT_EQ(static_cast<char*>(ptrs.back()) - static_cast<char*>(ptrs.front()), 4095);
    void* extra = a.bitAlloc(1, 0);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(a.slabClass(0).mapped, 2u);
    EXPECT_EQ(a.slabClass(0).inUse.bits, 8192u);
}

TEST(BitAllocator, LargerPagesCoverEverySlot) {
    BitAllocator a(65536);
    // 65536 one-byte slots per slab: the set must cover the second slab too.
    for (int i = 0; i < 65537; ++i) ASSERT_NE(a.bitAlloc(1, 0), nullptr);
    EXPECT_EQ(a.slabClass(0).mapped, 2u);
    EXPECT_GE(a.slabClass(0).inUse.bits, 2u * 65536);
}

TEST(BitAllocator, HugeClassesAndDirectMappings) {
    BitAllocator a(4096, nullptr, BitAllocator::kUnbounded);
    // Neither is touched, so only address space is used.
    void* block = a.bitAlloc(size_t(1) << 31, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(a.pageClass(31).mapped, 1u);
    void* direct = a.bitAlloc((size_t(1) << 31) + 1, 0);
    ASSERT_NE(direct, nullptr);
    EXPECT_TRUE(isMapped(direct));
    a.bitFree(direct, (size_t(1) << 31) + 1, 0);
    EXPECT_FALSE(isMapped(direct));
}

TEST(BitAllocator, ResizeAndRemapRefuse) {
    EXPECT_FALSE(BitAllocator::resize(nullptr, 1, 0, 2));
    EXPECT_FALSE(BitAllocator::resize(nullptr, 4096, 0, 1));
    EXPECT_EQ(BitAllocator::remap(nullptr, 1, 0, 100000), nullptr);
}

TEST(BitAllocator, DeinitUnmapsEverythingStillHandedOut) {
    // A pager without a reserve gives everything back to the kernel.
    Pager pager(4096, 0);
    BitAllocator a(4096, &pager);
    void* slot = a.bitAlloc(24, 0);
    void* block = a.bitAlloc(100000, 0);
    void* freed = a.bitAlloc(4096, 0);
    a.bitFree(freed, 4096, 0);
    EXPECT_TRUE(isMapped(slot));
    EXPECT_TRUE(isMapped(block));
    a.deinitPager();
    EXPECT_FALSE(isMapped(slot));
    EXPECT_FALSE(isMapped(block));
    EXPECT_FALSE(isMapped(freed));
    a.deinitPager();  // a second call does nothing
}

// One request on `pager`: `slabs` slabs of the 2 KiB class (two slots to a
// slab) and one block of each length in `blocks`, every byte written;
// returns the addresses, slabs first.
std::vector<void*> request(Pager& pager, size_t slabs, std::initializer_list<size_t> blocks) {
    BitAllocator a(4096, &pager);
    std::vector<void*> got;
    for (size_t i = 0; i < 2 * slabs; ++i) {
        auto* slot = static_cast<unsigned char*>(a.bitAlloc(2048, 0));
        EXPECT_NE(slot, nullptr);
        if (slot == nullptr) return got;
        std::memset(slot, 0xab, 2048);
        if (i % 2 == 0) got.push_back(slot);
    }
    for (size_t len : blocks) {
        auto* block = static_cast<unsigned char*>(a.bitAlloc(len, 0));
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return got;
        std::memset(block, 0xcd, len);
        got.push_back(block);
    }
    return got;
}

TEST(Pager, KeepsWhatARequestWithinTheBoundUsedZeroedForTheNext) {
    Pager pager(4096, 64 * 1024);
    const std::vector<void*> first = request(pager, 4, {8192});
    EXPECT_EQ(pager.reserved(), 4 * 4096u + 8192u);
    for (void* p : first) EXPECT_TRUE(isMapped(p));
    const size_t mapsBefore = pager.mapCalls();
    {
        // A second request runs on the reserve: the same pages, no system
        // call, and every byte reads as zero as fresh memory would.
        BitAllocator b(4096, &pager);
        for (int i = 0; i < 8; ++i) {
            auto* slot = static_cast<unsigned char*>(b.bitAlloc(2048, 0));
            ASSERT_NE(slot, nullptr);
            for (int k = 0; k < 2048; ++k) ASSERT_EQ(slot[k], 0) << i << " " << k;
        }
        auto* block = static_cast<unsigned char*>(b.bitAlloc(5000, 0));
        ASSERT_NE(block, nullptr);
        for (int k = 0; k < 8192; ++k) ASSERT_EQ(block[k], 0) << k;
        EXPECT_EQ(pager.mapCalls(), mapsBefore);
        EXPECT_EQ(pager.reserved(), 0u);
    }
    EXPECT_EQ(pager.reserved(), 4 * 4096u + 8192u);
}

// The flip that made a server slow with age: a large request handed back
// thousands of slabs, which filled the reserve first, so the block every
// ordinary request needs went back to the kernel and was mapped, faulted in
// and unmapped on every request from then on.
TEST(Pager, ALargeRequestDoesNotCrowdOutWhatOrdinaryOnesNeed) {
    Pager pager(4096, 2 << 20);
    const size_t kBlock = 1 << 20;
    (void)request(pager, 6, {kBlock});
    const size_t light = pager.reserved();
    EXPECT_EQ(light, 6 * 4096u + kBlock);
    // 1,000 slabs and the block: 5 MiB, past the bound.
    const std::vector<void*> large = request(pager, 1000, {kBlock});
    EXPECT_EQ(pager.reserved(), light) << "what the ordinary request used, and no more";
    size_t kept = 0;
    for (size_t i = 0; i < 1000; ++i) kept += isMapped(large[i]) ? 1 : 0;
    EXPECT_EQ(kept, 6u);
    const size_t maps = pager.mapCalls();
    const size_t unmaps = pager.unmapCalls();
    for (int i = 0; i < 5; ++i) (void)request(pager, 6, {kBlock});
    EXPECT_EQ(pager.mapCalls(), maps) << "ordinary requests run on the reserve again";
    EXPECT_EQ(pager.unmapCalls(), unmaps);
}

TEST(Pager, WhatRequestsStopNeedingFadesAndReleaseGivesAllBack) {
    Pager pager(4096, 2 << 20);
    const size_t kBlock = 256 * 1024;
    (void)request(pager, 2, {kBlock});
    // A block one request in a few needs stays...
    (void)request(pager, 2, {});
    (void)request(pager, 2, {});
    EXPECT_EQ(pager.reserved(), 2 * 4096u + kBlock);
    const size_t maps = pager.mapCalls();
    (void)request(pager, 2, {kBlock});
    EXPECT_EQ(pager.mapCalls(), maps);
    // ...one that none has needed for a while goes back.
    for (int i = 0; i < 16; ++i) (void)request(pager, 2, {});
    EXPECT_EQ(pager.reserved(), 2 * 4096u);

    // Release: nothing kept, but what was learnt still holds.
    const size_t unmaps = pager.unmapCalls();
    pager.release();
    EXPECT_EQ(pager.reserved(), 0u);
    EXPECT_GT(pager.unmapCalls(), unmaps);
    (void)request(pager, 2, {});
    EXPECT_EQ(pager.reserved(), 2 * 4096u);
}

TEST(Pager, SlabsComeFromOneMappingAndGoBackInRuns) {
    Pager pager(4096, 16 * 4096);
    (void)request(pager, 10, {});
    const size_t unmaps = pager.unmapCalls();
    BitAllocator a(4096, &pager);
    // 100 slabs of the 2 KiB class: ten from the reserve and the rest from
    // two chunks of pages, not 90 mappings.
    for (int i = 0; i < 200; ++i) ASSERT_NE(a.bitAlloc(2048, 0), nullptr);
    EXPECT_EQ(a.slabClass(11).mapped, 100u);
    EXPECT_EQ(pager.mapCalls(), 2u);
    std::vector<void*> slabs;
    for (size_t i = 0; i < 100; ++i) slabs.push_back(reinterpret_cast<void*>(a.slabClass(11).slabs.addrs[i]));
    a.deinitPager();
    // The ten an ordinary request needs stay; the other 90 went back, side by
    // side ones together.
    EXPECT_EQ(pager.reserved(), 10 * 4096u);
    EXPECT_GE(pager.unmapCalls() - unmaps, 1u);
    EXPECT_LE(pager.unmapCalls() - unmaps, 3u);
    size_t mapped = 0;
    for (void* s : slabs) mapped += isMapped(s) ? 1 : 0;
    EXPECT_EQ(mapped, 10u);
}

TEST(Pager, ThreadsHaveTheirOwn) {
    Pager* here = &Pager::forThread();
    Pager* there = nullptr;
    std::thread t([&] { there = &Pager::forThread(); });
    t.join();
    EXPECT_NE(here, there);
    EXPECT_EQ(here, &Pager::forThread());
    EXPECT_EQ(here->pageSize(), systemPageSize());
}

// The budget counts what is mapped, at its mapped length: slabs, blocks and
// direct mappings alike, and a direct mapping given back is counted off.
TEST(BitAllocator, TheBudgetRefusesWhatWouldPassIt) {
    Pager pager(4096, 0);
    BitAllocator a(4096, &pager, 64 * 1024);
    ASSERT_NE(a.bitAlloc(24, 0), nullptr);  // one slab
    EXPECT_EQ(a.charged(), 4096u);
    ASSERT_NE(a.bitAlloc(32 * 1024, 0), nullptr);  // a block of class 15
    EXPECT_EQ(a.charged(), 4096u + 32 * 1024);
    EXPECT_FALSE(a.refused());
    // Two more pages fit; a block of 32 KiB does not.
    EXPECT_EQ(a.bitAlloc(32 * 1024, 0), nullptr);
    EXPECT_TRUE(a.refused());
    EXPECT_EQ(a.charged(), 4096u + 32 * 1024) << "a refusal charges nothing";
    // Within the grace the frame can still answer; past it nothing goes.
    void* grace = a.bitAlloc(64 * 1024, 0);
    ASSERT_NE(grace, nullptr);
    EXPECT_EQ(a.bitAlloc(BitAllocator::kAnswerGrace, 0), nullptr);
    a.bitFree(grace, 64 * 1024, 0);
    EXPECT_EQ(a.bitAlloc(64 * 1024, 0), grace) << "a freed block is used again without a charge";
    a.deinitPager();
    EXPECT_EQ(a.charged(), 0u);
    EXPECT_EQ(pager.reserved(), 0u);

    // A direct mapping, above the largest class, is counted off when freed.
    BitAllocator big(4096, &pager, (size_t(1) << 31) + 2 * 4096);
    const size_t direct = (size_t(1) << 31) + 1;
    void* d = big.bitAlloc(direct, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(big.charged(), (size_t(1) << 31) + 4096);
    EXPECT_EQ(big.bitAlloc(2 * 4096, 0), nullptr);
    big.bitFree(d, direct, 0);
    EXPECT_EQ(big.charged(), 0u);
    EXPECT_NE(big.bitAlloc(2 * 4096, 0), nullptr);
}

// Through the memory-resource interface a refusal is std::bad_alloc, and
// tryAllocate's null.
TEST(BitAllocator, APmrContainerPastTheBudgetThrows) {
    BitAllocator a(systemPageSize(), nullptr, 1 << 20);
    std::pmr::vector<char> v(&a);
    EXPECT_THROW(v.resize(size_t(4) << 20), std::bad_alloc);
    EXPECT_EQ(tryAllocate(a, size_t(4) << 20), nullptr);
    v.resize(100);
    EXPECT_EQ(v.size(), 100u);
}

TEST(BitAllocator, ServesPmrContainers) {
    BitAllocator a(systemPageSize());
    std::pmr::vector<std::pmr::string> v(&a);
    for (int i = 0; i < 1000; ++i) v.emplace_back(std::string(i % 300, 'x'));
    EXPECT_EQ(v[299].size(), 299u);
    EXPECT_EQ(tryAllocate(*std::pmr::null_memory_resource(), 10), nullptr);
}

}  // namespace
}  // namespace mk
