// recent.h: a small, bounded memory of secrets seen lately, kept only as
// their SHA-256 digests, each forgotten after a fixed time.
//
// Two uses: the sign-in states the callback has consumed (a second use is
// refused), and the Git credentials that verified a moment ago (so that a
// clone's several requests pay for one Argon2id computation, not one each).
//
//   RecentDigests<Empty> used(4096, std::chrono::minutes(10));
//   if (!used.insertIfAbsent(digest, {})) refuse();
//
// Entries are kept in the order they were added; the oldest goes first when
// the memory is full, and every call drops the ones whose time is up. A
// lookup compares against every entry in constant time per entry, so how
// long it takes tells nothing about which digest matched or how much of it.
// The clock is a parameter so that tests can move time without waiting.
// Thread-safe: one mutex around everything, each call a short scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "support/digest.h"

namespace mk {

template <class Payload>
class RecentDigests {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RecentDigests(size_t capacity, std::chrono::steady_clock::duration keep,
                  Clock clock = [] { return std::chrono::steady_clock::now(); })
        : capacity_(capacity), keep_(keep), clock_(std::move(clock)) {}

    // Adds `key` with `payload` unless it is already remembered; true when
    // it was added (the first use), false for a repeat.
    bool insertIfAbsent(const Sha256Digest& key, const Payload& payload) {
        std::lock_guard lock(mu_);
        const auto now = clock_();
        expire(now);
        if (findLocked(key) != entries_.end()) return false;
        addLocked(key, payload, now);
        return true;
    }

    // Adds or refreshes `key` with `payload`.
    void put(const Sha256Digest& key, const Payload& payload) {
        std::lock_guard lock(mu_);
        const auto now = clock_();
        expire(now);
        if (auto it = findLocked(key); it != entries_.end()) entries_.erase(it);
        addLocked(key, payload, now);
    }

    // The payload remembered under `key`, or none.
    std::optional<Payload> find(const Sha256Digest& key) {
        std::lock_guard lock(mu_);
        expire(clock_());
        auto it = findLocked(key);
        if (it == entries_.end()) return std::nullopt;
        return it->payload;
    }

    // Forgets every entry whose payload `match` accepts.
    template <class Match>
    void forgetIf(Match match) {
        std::lock_guard lock(mu_);
        std::erase_if(entries_, [&](const Entry& e) { return match(e.payload); });
    }

    size_t size() {
        std::lock_guard lock(mu_);
        expire(clock_());
        return entries_.size();
    }

  private:
    struct Entry {
        Sha256Digest key;
        std::chrono::steady_clock::time_point until;
        Payload payload;
    };
    using Entries = std::deque<Entry>;

    void expire(std::chrono::steady_clock::time_point now) {
        while (!entries_.empty() && entries_.front().until <= now) entries_.pop_front();
    }

    void addLocked(const Sha256Digest& key, const Payload& payload, std::chrono::steady_clock::time_point now) {
        if (capacity_ == 0) return;
        while (entries_.size() >= capacity_) entries_.pop_front();
        entries_.push_back(Entry{key, now + keep_, payload});
    }

    // Every entry is compared whole, whatever matched before it.
    typename Entries::iterator findLocked(const Sha256Digest& key) {
        auto found = entries_.end();
        const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const std::string_view e(reinterpret_cast<const char*>(it->key.data()), it->key.size());
            if (constantTimeEqual(e, k)) found = it;
        }
        return found;
    }

    const size_t capacity_;
    const std::chrono::steady_clock::duration keep_;
    const Clock clock_;
    std::mutex mu_;
    Entries entries_;
};

}  // namespace mk
