/*
 * Keeps header fields as one run of bytes, cut into segments by a separate array of lengths.
 * HeaderList lays each field down as four segments (name, separator, value, line end), so field k
 * starts at segment 4k and its value is segment 4k + 2. Lookups walk the lengths and add them up
 * to find offsets; changes shift the bytes behind the edited segment. Views returned by lookups
 * point into the buffer, so a later change can move or free what they show.
 */
#include "server/header_list.h"

#include <cstring>
#include <utility>

#include "support/memory.h"

namespace mk {

// ---------------------------------------------------------------------------
// SegmentedBuffer

SegmentedBuffer::SegmentedBuffer(SegmentedBuffer&& o) noexcept
    : mem_(o.mem_),
      bytes_(std::exchange(o.bytes_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      lengths_(std::exchange(o.lengths_, nullptr)),
      count_(std::exchange(o.count_, 0)),
      lengthsCap_(std::exchange(o.lengthsCap_, 0)) {}

// The old blocks go back to the old memory resource, so release() must run before mem_ is
// replaced. The source ends up empty but keeps its resource.
SegmentedBuffer& SegmentedBuffer::operator=(SegmentedBuffer&& o) noexcept {
    if (this != &o) {
        release();
        mem_ = o.mem_;
        bytes_ = std::exchange(o.bytes_, nullptr);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        lengths_ = std::exchange(o.lengths_, nullptr);
        count_ = std::exchange(o.count_, 0);
        lengthsCap_ = std::exchange(o.lengthsCap_, 0);
    }
    return *this;
}

// A memory resource must be given the size and alignment of the allocation, hence the capacities
// and not the used sizes. Afterwards the buffer is empty and can be filled again.
void SegmentedBuffer::release() {
    if (bytes_ != nullptr) mem_->deallocate(bytes_, cap_, 1);
    if (lengths_ != nullptr) mem_->deallocate(lengths_, lengthsCap_ * sizeof(size_t), alignof(size_t));
    bytes_ = nullptr;
    lengths_ = nullptr;
    size_ = cap_ = count_ = lengthsCap_ = 0;
}

// The allocator never grows in place, so growth is allocate, copy, free. The
// new capacity is the need plus half of it plus a little, which keeps a run
// of additions amortised constant per byte.
Status SegmentedBuffer::growBytes(size_t need) {
    if (need <= cap_) return {};
    // A need of 100 bytes gives 100 + 50 + 16 = 166.
    size_t cap = need + need / 2 + 16;
    auto* p = static_cast<char*>(tryAllocate(*mem_, cap, 1));
    // Nothing has changed yet, so after a failure the buffer still holds its old content.
    if (p == nullptr) return Error::OutOfMemory;
    if (size_ > 0) std::memcpy(p, bytes_, size_);
    if (bytes_ != nullptr) mem_->deallocate(bytes_, cap_, 1);
    bytes_ = p;
    cap_ = cap;
    return {};
}

Status SegmentedBuffer::growLengths(size_t need) {
    if (need <= lengthsCap_) return {};
    // Counted in entries, not bytes: a need of 4 gives 4 + 2 + 4 = 10 lengths.
    size_t cap = need + need / 2 + 4;
    auto* p = static_cast<size_t*>(tryAllocate(*mem_, cap * sizeof(size_t), alignof(size_t)));
    if (p == nullptr) return Error::OutOfMemory;
    if (count_ > 0) std::memcpy(p, lengths_, count_ * sizeof(size_t));
    if (lengths_ != nullptr) mem_->deallocate(lengths_, lengthsCap_ * sizeof(size_t), alignof(size_t));
    lengths_ = p;
    lengthsCap_ = cap;
    return {};
}

// Raises capacity only; size and segment count stay. Once it succeeds, additions within these
// amounts need no allocation and cannot run out of memory.
Status SegmentedBuffer::reserve(size_t extraBytes, size_t extraSegments) {
    TRY(growBytes(size_ + extraBytes));
    TRY(growLengths(count_ + extraSegments));
    return {};
}

void SegmentedBuffer::checkIndex(size_t index) const {
    if (index >= count_) panic("segmented buffer index out of range");
}

size_t SegmentedBuffer::segmentLength(size_t index) const {
    checkIndex(index);
    return lengths_[index];
}

// Offsets are not stored but summed, so the cost grows with the index. With lengths 4, 2, 6,
// segment 2 starts at 6.
size_t SegmentedBuffer::segmentOffset(size_t index) const {
    checkIndex(index);
    size_t off = 0;
    for (size_t i = 0; i < index; ++i) off += lengths_[i];
    return off;
}

std::string_view SegmentedBuffer::segment(size_t index) const {
    // The offset is computed first and checks the index, which covers the read of the length after
    // it.
    return {bytes_ + segmentOffset(index), lengths_[index]};
}

// The new segment is empty and sits at the end, so no bytes move; the result is its index.
Result<size_t> SegmentedBuffer::addSegment() {
    TRY(growLengths(count_ + 1));
    lengths_[count_] = 0;
    return count_++;
}

// Inserts at the end of any segment, not just the last. With "abcd" cut 2 and 2, adding "XY" to
// segment 0 moves "cd" from 2 to 4 and gives "abXYcd", cut 4 and 2. The argument must lie outside
// this buffer, since growing frees the old block and the shift overwrites bytes.
Status SegmentedBuffer::appendToSegment(size_t index, std::string_view bytes) {
    checkIndex(index);
    TRY(growBytes(size_ + bytes.size()));
    size_t end = segmentOffset(index) + lengths_[index];
    std::memmove(bytes_ + end + bytes.size(), bytes_ + end, size_ - end);
    if (!bytes.empty()) std::memcpy(bytes_ + end, bytes.data(), bytes.size());
    size_ += bytes.size();
    lengths_[index] += bytes.size();
    return {};
}

Status SegmentedBuffer::setSegment(size_t index, std::string_view bytes) {
    checkIndex(index);
    size_t old = lengths_[index];
    // Only a longer value can need room, so replacing with an equal or shorter one cannot fail.
    // Growth comes before any byte moves, which keeps the old value intact on error.
    if (bytes.size() > old) TRY(growBytes(size_ - old + bytes.size()));
    size_t off = segmentOffset(index);
    std::memmove(bytes_ + off + bytes.size(), bytes_ + off + old, size_ - off - old);
    if (!bytes.empty()) std::memcpy(bytes_ + off, bytes.data(), bytes.size());
    size_ = size_ - old + bytes.size();
    lengths_[index] = bytes.size();
    return {};
}

// Later segments move down by one index, so indexes held by a caller go stale. Capacity is kept.
void SegmentedBuffer::removeSegment(size_t index) {
    checkIndex(index);
    size_t off = segmentOffset(index);
    size_t len = lengths_[index];
    std::memmove(bytes_ + off, bytes_ + off + len, size_ - off - len);
    size_ -= len;
    std::memmove(lengths_ + index, lengths_ + index + 1, (count_ - index - 1) * sizeof(size_t));
    --count_;
}

// ---------------------------------------------------------------------------
// HeaderList

bool isHeaderNameLower(std::string_view name) {
    // An empty name passes this loop; check() tests for that separately.
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::optional<size_t> HeaderList::findHeader(std::string_view name) const {
    if (!isHeaderNameLower(name)) panic("header lookup with a name that is not lower case");
    size_t off = 0;
    std::string_view all = buf_.bytes();
    size_t segs = buf_.segmentCount();
    // The offset is carried along, which keeps the walk linear instead of summing from the start
    // for every field. The result is a field number, so callers multiply it by 4 to reach a
    // segment.
    for (size_t k = 0; k + 3 < segs; k += 4) {
        size_t len = buf_.segmentLength(k);
        if (len == name.size() && all.substr(off, len) == name) return k / 4;
        off += len + buf_.segmentLength(k + 1) + buf_.segmentLength(k + 2) + buf_.segmentLength(k + 3);
    }
    return std::nullopt;
}

// The same walk as findHeader, but it yields the value and does not panic on the form of the name.
// For "host: a.test" the lengths are 4, 2, 6, 2, so the value starts at 4 + 2 = 6 and is 6 bytes
// long.
std::optional<std::string_view> HeaderList::getHeader(std::string_view name) const {
    size_t off = 0;
    std::string_view all = buf_.bytes();
    size_t segs = buf_.segmentCount();
    for (size_t k = 0; k + 3 < segs; k += 4) {
        size_t len = buf_.segmentLength(k);
        size_t sep = buf_.segmentLength(k + 1);
        size_t vlen = buf_.segmentLength(k + 2);
        if (len == name.size() && all.substr(off, len) == name) return all.substr(off + len + sep, vlen);
        off += len + sep + vlen + buf_.segmentLength(k + 3);
    }
    return std::nullopt;
}

Status HeaderList::check(std::string_view name, std::string_view value) const {
    // The strict rules apply to response lists only; in other modes fields are taken as they come.
    if (mode_ != Mode::Response) return {};
    if (!isHeaderNameLower(name) || name.empty()) return Error::InvalidHeaderValue;
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return Error::InvalidHeaderValue;
    }
    return {};
}

Status HeaderList::appendField(std::string_view name, std::string_view value) {
    // Everything the four segments need is reserved first, so the additions
    // below cannot fail halfway.
    TRY(buf_.reserve(name.size() + value.size() + 4, 4));
    // The 4 extra bytes reserved above are ": " and CR LF. Each inner addSegment() runs before the
    // append that uses its index, so the segments come out in field order.
    size_t k = buf_.addSegment().value();
    buf_.appendToSegment(k, name).value();
    buf_.appendToSegment(buf_.addSegment().value(), ": ").value();
    buf_.appendToSegment(buf_.addSegment().value(), value).value();
    buf_.appendToSegment(buf_.addSegment().value(), "\r\n").value();
    return {};
}

Status HeaderList::addHeader(std::string_view name, std::string_view value) {
    TRY(check(name, value));
    // Each "set-cookie" stays a field of its own, because its value may hold commas and could not
    // be split again after joining.
    if (name != "set-cookie") {
        if (auto k = findHeader(name)) {
            // Cookie pairs are separated by "; " (RFC 6265 5.4); a client
            // that sends them in several fields (as HTTP/2 ones may, RFC
            // 9113 8.2.3) means one list.
            const std::string_view separator = name == "cookie" ? "; " : ", ";
            // Both separators are 2 bytes long, and the existing value segment is extended, so no
            // new segment is needed. Reserving both parts together prevents a separator left
            // without its value: "a=1" plus "b=2" becomes "a=1; b=2" or stays as it was.
            TRY(buf_.reserve(2 + value.size(), 0));
            buf_.appendToSegment(4 * *k + 2, separator).value();
            buf_.appendToSegment(4 * *k + 2, value).value();
            return {};
        }
    }
    return appendField(name, value);
}

Status HeaderList::setHeader(std::string_view name, std::string_view value) {
    TRY(check(name, value));
    // Only the value segment of the first match is replaced; its name, separator and line end stay
    // in place.
    if (auto k = findHeader(name)) return buf_.setSegment(4 * *k + 2, value);
    return appendField(name, value);
}

void HeaderList::removeHeader(std::string_view name) {
    if (auto k = findHeader(name)) {
        // The same index four times, because the rest slides down after each removal: for field 1,
        // segments 4 to 7 each pass through index 4.
        for (int i = 0; i < 4; ++i) buf_.removeSegment(4 * *k);
    }
}

}  // namespace mk
