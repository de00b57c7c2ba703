// json.h: the JSON parser and the compact document it produces, with the
// accessors that read a finished document.
//
// A `JsonDocument` is one byte buffer of tagged values. A `JsonValue` is the
// offset of a value's tag byte in that buffer; arrays and objects hold the
// handles of their members, which are always smaller than their own handle.
// All u32 fields are little-endian, unaligned, with no padding.
//
//   TAG  NAME     BYTES AFTER THE TAG
//    0   zero     none (offset 0 only keeps handle 0 from naming a value)
//    1   null     none
//    2   true     none
//    3   false    none
//    4   object   u32 n; n key handles (u32, member order); n value handles
//    5   array    u32 n; n element handles (u32, in order)
//    6   string   u32 n; n bytes of UTF-8, escapes resolved
//    7   number   u32 n; n bytes of the number's text in normal form
//
// Every document starts with the same 19 bytes, so the constants have fixed
// handles in every document:
//
//   OFFSET  BYTES            VALUE
//      0    00               zero
//      1    01               null
//      2    02               true
//      3    03               false
//      4    06 00 00 00 00   ""
//      9    05 00 00 00 00   []
//     14    04 00 00 00 00   {}
//
// Equal strings (object keys included) and equal numbers are stored once.
// A number's normal form is its text with the exponent letter lower-cased
// and the exponent sign always written: 1E5, 1e5 and 1e+5 are all "1e+5".
// Numbers are never converted.
//
// Leniencies, on purpose: a trailing comma before "]" or "}" is accepted; a
// repeated object key keeps its first position and its last value. Limits:
// 100 nested arrays and objects; a document of at most 2^32 - 1 bytes.
//
// Reading a document: the accessors read the calling thread's current
// document, so a caller passes only handles and keys.
//
//   Result<JsonDocument> doc = json::parse(alloc, body);
//   if (!doc) return doc.error();
//   json::CurrentDocument current(*doc);    // cleared on every way out
//   if (auto root = json::asObject(doc->root))
//       if (auto token = json::objectGetString(*root, "access_token")) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace mk {

using JsonValue = uint32_t;

enum class JsonTag : uint8_t {
    Zero = 0,
    Null = 1,
    True = 2,
    False = 3,
    Object = 4,
    Array = 5,
    String = 6,
    Number = 7,
};

// The handles every document gives its constants.
inline constexpr JsonValue kJsonNull = 1;
inline constexpr JsonValue kJsonTrue = 2;
inline constexpr JsonValue kJsonFalse = 3;
inline constexpr JsonValue kJsonEmptyString = 4;
inline constexpr JsonValue kJsonEmptyArray = 9;
inline constexpr JsonValue kJsonEmptyObject = 14;
inline constexpr uint32_t kJsonPrefixSize = 19;

// Where the parser's input comes from.
class JsonReader {
  public:
    virtual ~JsonReader() = default;
    // Reads up to `buf.size()` bytes into `buf`; 0 means the end of the
    // input (and must keep meaning it). Errors are passed on by the parser.
    virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Reads a byte slice held in memory; its reads never fail.
class JsonSliceReader final : public JsonReader {
  public:
    explicit JsonSliceReader(std::string_view bytes) : rest_(bytes) {}
    Result<size_t> read(std::span<char> buf) override;

  private:
    std::string_view rest_;
};

// A parsed document: owns its buffer, which came from the allocator given to
// `parse` and goes back to it when the document is destroyed. Move-only.
class JsonDocument {
  public:
    JsonDocument() = default;
    JsonDocument(std::pmr::memory_resource* alloc, char* data, uint32_t size, JsonValue root)
        : root(root), alloc_(alloc), data_(data), size_(size) {}
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    JsonDocument(JsonDocument&& o) noexcept
        : root(o.root),
          alloc_(o.alloc_),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)) {}
    JsonDocument& operator=(JsonDocument&& o) noexcept {
        if (this != &o) {
            release();
            root = o.root;
            alloc_ = o.alloc_;
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~JsonDocument() { release(); }

    // The whole document buffer, exactly as laid out above.
    std::string_view bytes() const { return {data_, size_}; }

    JsonValue root = 0;

  private:
    void release();

    std::pmr::memory_resource* alloc_ = nullptr;
    char* data_ = nullptr;
    uint32_t size_ = 0;
};

namespace json {

// The deepest nesting of arrays and objects a document may have. It bounds
// the parser's recursion, so hostile input cannot exhaust the stack.
inline constexpr uint16_t kMaxDepth = 100;

// Parses one JSON text read to the end of `reader`: whitespace, one value,
// whitespace. Errors:
//   MalformedJson  no value, a value that is not JSON, anything but
//                  whitespace after it, nesting deeper than kMaxDepth;
//   EndOfStream    the input ends inside a string;
//   OutOfMemory    an allocation failed, or the document would pass 2^32 - 1
//                  bytes;
//   the reader's own errors, unchanged.
// Nothing stays allocated on failure.
Result<JsonDocument> parse(std::pmr::memory_resource* alloc, JsonReader& reader);
// The same over bytes in memory.
Result<JsonDocument> parse(std::pmr::memory_resource* alloc, std::string_view text);
inline Result<JsonDocument> parse(std::string_view text) {
    return parse(std::pmr::get_default_resource(), text);
}

// --- The thread's current document -----------------------------------------
//
// Set it after a successful parse, read with the accessors, and empty it
// before the document goes away, on every path. Only one document is
// current on a thread at a time. Misuse (setting over another document,
// emptying someone else's, reading with none set) is a bug and panics.

void setCurrentDocument(const JsonDocument& doc);
void clearCurrentDocument(const JsonDocument& doc);

// Makes `doc` current for the life of the guard.
class [[nodiscard]] CurrentDocument {
  public:
    explicit CurrentDocument(const JsonDocument& doc) : doc_(doc) { setCurrentDocument(doc_); }
    ~CurrentDocument() { clearCurrentDocument(doc_); }
    CurrentDocument(const CurrentDocument&) = delete;
    CurrentDocument& operator=(const CurrentDocument&) = delete;

  private:
    const JsonDocument& doc_;
};

// --- Accessors over the current document -----------------------------------
//
// What the input decides gives absent, never a stop. Handle 0, a handle
// outside the document, or objectGet on a value that is not an object is an
// error of the calling code and panics: pass only what asObject returned.

JsonTag tagOf(JsonValue value);

// The value stored under `key` (bytes compared exactly), or absent when the
// key is missing or its value is null.
std::optional<JsonValue> objectGet(JsonValue object, std::string_view key);

// The bytes of the string stored under `key`, or absent when it is missing,
// null or not a string. The view points into the document buffer and stays
// valid while the document lives, also after the slot is emptied.
std::optional<std::string_view> objectGetString(JsonValue object, std::string_view key);

// `value` itself when it is an object, else absent.
std::optional<JsonValue> asObject(JsonValue value);

// The bytes of a string or number value (a user id may come as either);
// panics on other tags.
std::string_view scalarText(JsonValue value);

// "zero", "null", "true", "false", "object", "array", "string", "number".
std::string_view tagName(JsonTag tag);

}  // namespace json
}  // namespace mk
