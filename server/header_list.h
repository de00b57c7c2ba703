// header_list.h: header fields kept in the very bytes in which they travel.
//
// `SegmentedBuffer` is a growable byte buffer divided into numbered segments
// that can be extended, replaced and removed one by one. `HeaderList` keeps
// each field as four segments, name, ": ", value, "\r\n", so a list's bytes
// are the header block of a message, ready to be written in one copy:
//
//   HeaderList h(mem, HeaderList::Mode::Response);
//   TRY(h.addHeader("vary", "x"));
//   TRY(h.addHeader("vary", "y"));        // one field: "vary: x, y\r\n"
//   TRY(h.addHeader("set-cookie", "a=1"));
//   TRY(h.addHeader("set-cookie", "b=2")); // set-cookie fields never join
//   h.bytes() == "vary: x, y\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
//
// Both arrays live in the given memory resource (the request's allocator).
// The only error of the buffer is OutOfMemory, and a failed operation
// changes nothing: every addition reserves all the room it needs before it
// writes, so a list never holds a half-written field.
//
// Names are lower case; the system passes lower-case constants and the
// request parser lower-cases what it receives. Looking a name up with other
// bytes than "a"-"z", "0"-"9" and "-" is a bug and stops the process.
//
// A list in Response mode refuses, with InvalidHeaderValue, a value holding
// CR, LF or NUL and a name outside the lower-case set: what a handler adds
// can never end the field early and start one of its own (response
// splitting). Request lists keep what the client sent (a lone CR or LF is an
// ordinary byte there).
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace mk {

class SegmentedBuffer {
  public:
    explicit SegmentedBuffer(std::pmr::memory_resource& mem) : mem_(&mem) {}
    ~SegmentedBuffer() { release(); }
    SegmentedBuffer(const SegmentedBuffer&) = delete;
    SegmentedBuffer& operator=(const SegmentedBuffer&) = delete;
    SegmentedBuffer(SegmentedBuffer&& o) noexcept;
    SegmentedBuffer& operator=(SegmentedBuffer&& o) noexcept;

    // Appends one empty segment; returns its index.
    Result<size_t> addSegment();
    // Inserts `bytes` at the end of segment `index`.
    Status appendToSegment(size_t index, std::string_view bytes);
    // Replaces the bytes of segment `index`.
    Status setSegment(size_t index, std::string_view bytes);
    // Removes segment `index`; later segments move down one index.
    void removeSegment(size_t index);

    // Grows both arrays so that `extraBytes` more bytes and `extraSegments`
    // more segments fit without another allocation.
    Status reserve(size_t extraBytes, size_t extraSegments);

    size_t segmentCount() const { return count_; }
    size_t segmentLength(size_t index) const;
    size_t segmentOffset(size_t index) const;
    std::string_view segment(size_t index) const;
    std::string_view bytes() const { return {bytes_, size_}; }

    // Frees both arrays; the buffer is empty afterwards and may be reused.
    void release();
    std::pmr::memory_resource& resource() const { return *mem_; }

  private:
    Status growBytes(size_t need);
    Status growLengths(size_t need);
    void checkIndex(size_t index) const;

    std::pmr::memory_resource* mem_;
    char* bytes_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    size_t* lengths_ = nullptr;
    size_t count_ = 0;
    size_t lengthsCap_ = 0;
};

class HeaderList {
  public:
    enum class Mode { Request, Response };

    explicit HeaderList(std::pmr::memory_resource& mem, Mode mode = Mode::Response)
        : buf_(mem), mode_(mode) {}

    // Index of the first field named `name`, or none.
    std::optional<size_t> findHeader(std::string_view name) const;
    // The first field's value, valid until the list next changes.
    std::optional<std::string_view> getHeader(std::string_view name) const;
    // Joins a repeated name with ", " ("cookie" with "; "; "set-cookie"
    // never joins), else appends.
    Status addHeader(std::string_view name, std::string_view value);
    // Replaces the first field's value, else appends.
    Status setHeader(std::string_view name, std::string_view value);
    // Removes the first field of that name, if any.
    void removeHeader(std::string_view name);

    Status reserve(size_t bytes, size_t segments) { return buf_.reserve(bytes, segments); }
    size_t fieldCount() const { return buf_.segmentCount() / 4; }
    std::string_view name(size_t field) const { return buf_.segment(4 * field); }
    std::string_view value(size_t field) const { return buf_.segment(4 * field + 2); }
    // The header block in wire form, without the final empty line.
    std::string_view bytes() const { return buf_.bytes(); }
    void release() { buf_.release(); }
    Mode mode() const { return mode_; }
    SegmentedBuffer& buffer() { return buf_; }

  private:
    Status appendField(std::string_view name, std::string_view value);
    Status check(std::string_view name, std::string_view value) const;

    SegmentedBuffer buf_;
    Mode mode_;
};

// True when every byte is "a"-"z", "0"-"9" or "-" (the empty name included).
bool isHeaderNameLower(std::string_view name);

}  // namespace mk
