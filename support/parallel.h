// parallel.h: one piece of work per index, shared out over a few threads.
//
// For start-up's reads of every repository, which mostly wait on the file
// system one directory after the other: a few readers at once overlap those
// waits. The calling thread is one of the readers, so no thread to be had
// only makes it slower.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace mk {

// How start-up shares out its reads of every repository (the map's first
// build, the sweep of what pushes left): each thread holds one repository's
// folder open at a time, so the descriptors stay bounded whatever their
// number, and below kStartRowsPerThread rows a thread costs more than it
// saves.
inline constexpr unsigned kStartThreads = 4;
inline constexpr size_t kStartRowsPerThread = 64;

// Calls `work(i)` once for each i in [0, n), on at most `threads` threads
// and no more than one per `perThread` indexes, the caller's own included;
// returns when every call has. Calls for different indexes run at once, in
// no order: `work` writes only what its index owns.
template <typename Work>
void forEachIndex(size_t n, unsigned threads, size_t perThread, Work&& work) {
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    };
    const size_t wanted = std::min<size_t>(threads, n / std::max<size_t>(perThread, 1));
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(loop);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop();
    for (std::thread& t : helpers) t.join();
}

}  // namespace mk
