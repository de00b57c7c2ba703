// fd.h: owning handles for file descriptors and memory mappings, and a
// scope guard. Move-only; closing or unmapping happens in the destructor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace mk {

// Owns at most one descriptor. Any negative number counts as holding none, so the result of a
// failed ::open can go straight into the constructor and be tested with valid() afterwards.
class FileDesc {
  public:
    FileDesc() = default;
    explicit FileDesc(int fd) : fd_(fd) {}
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    FileDesc(FileDesc&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDesc& operator=(FileDesc&& o) noexcept {
        // Without this check a self-move would close the descriptor in reset() and then keep -1.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~FileDesc() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; from here on the caller has to close it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held before taking `fd` over. `fd` must not be the number already held, since
    // that would be closed and then kept.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A read-only mapping that knows its own length. A zero-length file gives an
// empty mapping with no system mapping behind it.
class Mapping {
  public:
    Mapping() = default;
    // Takes over a successful mmap result with its full length. MAP_FAILED must be filtered out
    // first: it is not null, so reset() would pass it to munmap.
    Mapping(const void* data, size_t size) : data_(static_cast<const std::byte*>(data)), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~Mapping() { reset(); }

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    // The view points into the mapping and ends with it. Moving the Mapping keeps the address, so
    // views taken earlier stay good as long as the new owner holds it.
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void reset() {
        // munmap refuses a length of zero, so an empty mapping is only cleared. The cast is needed
        // because munmap takes a non-const pointer.
        if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }

  private:
    const std::byte* data_ = nullptr;
    size_t size_ = 0;
};

// Runs `f` when the scope ends, on early returns and exceptions too, unless cancel() was called.
// It can be neither copied nor moved, so `f` runs at most once. It needs a named variable, as a
// temporary would run `f` at the end of its own statement. `f` must not throw: it runs in a
// destructor, where an escaping exception ends the process.
template <class F>
class [[nodiscard]] ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (active_) f_();
    }
    void cancel() { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

}  // namespace mk
