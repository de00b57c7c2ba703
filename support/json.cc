// json.cc: the JSON parser and the accessors of the current document. The
// document layout is described in json.h.
#include "support/json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fd.h"
#include "support/memory.h"
#include "support/parse.h"
#include "support/utf8.h"
#include "support/wyhash.h"
#include "tracing/trace.h"

namespace mk {

Result<size_t> JsonSliceReader::read(std::span<char> buf) {
    size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
}

void JsonDocument::release() {
    if (data_ != nullptr) alloc_->deallocate(data_, size_, 1);
    data_ = nullptr;
    size_ = 0;
}

namespace json {
namespace {

constexpr size_t kChunk = 4096;
// Handles and lengths are u32, so the document may not pass this.
constexpr size_t kMaxDocument = std::numeric_limits<uint32_t>::max();

uint32_t readU32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }


class Parser {
  public:
    Parser(std::pmr::memory_resource* alloc, JsonReader& reader)
        : alloc_(alloc),
          reader_(reader),
          input_(alloc),
          doc_(alloc),
          strings_(alloc),
          numbers_(alloc),
          text_(alloc),
          handles_(alloc),
          members_(alloc) {}

    Result<JsonDocument> run() {
        doc_.reserve(kChunk);
        doc_.push_back(char(JsonTag::Zero));
        doc_.push_back(char(JsonTag::Null));
        doc_.push_back(char(JsonTag::True));
        doc_.push_back(char(JsonTag::False));
        JsonValue s = TRY(addStr({}));
        JsonValue a = TRY(addArray({}));
        JsonValue o = TRY(addObject({}));
        MK_ASSERT(s == kJsonEmptyString && a == kJsonEmptyArray && o == kJsonEmptyObject);

        JsonValue root = TRY(parseElement());
        if (pos_ < input_.size()) return Error::MalformedJson;

        char* out = static_cast<char*>(alloc_->allocate(doc_.size(), 1));
        std::memcpy(out, doc_.data(), doc_.size());
        return JsonDocument(alloc_, out, uint32_t(doc_.size()), root);
    }

  private:
    // Strings and numbers are interned through an open-addressing table of
    // (low 32 bits of the hash, handle); handle 0 marks an empty slot, which
    // is safe because no value lives at offset 0.
    class InternMap {
      public:
        explicit InternMap(std::pmr::memory_resource* alloc) : slots_(alloc) {}

        // The handle of an equal value already in `doc`, or 0.
        JsonValue find(const std::pmr::vector<char>& doc, JsonTag tag, std::string_view bytes,
                       uint32_t hash) const {
            if (slots_.empty()) return 0;
            size_t mask = slots_.size() - 1;
            for (size_t i = hash & mask;; i = (i + 1) & mask) {
                uint64_t slot = slots_[i];
                JsonValue handle = uint32_t(slot);
                if (handle == 0) return 0;
                const char* at = doc.data() + handle;
                if (uint32_t(slot >> 32) == hash && at[0] == char(tag) && readU32(at + 1) == bytes.size() &&
                    std::memcmp(at + 5, bytes.data(), bytes.size()) == 0)
                    return handle;
            }
        }

        // Makes room for one more entry, so that insert() cannot fail.
        void reserveOne() {
            if ((count_ + 1) * 2 <= slots_.size()) return;
            std::pmr::vector<uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0,
                                              slots_.get_allocator());
            size_t mask = bigger.size() - 1;
            for (uint64_t slot : slots_) {
                if (uint32_t(slot) == 0) continue;
                size_t i = uint32_t(slot >> 32) & mask;
                while (bigger[i] != 0) i = (i + 1) & mask;
                bigger[i] = slot;
            }
            slots_.swap(bigger);
        }

        void insert(uint32_t hash, JsonValue handle) {
            size_t mask = slots_.size() - 1;
            size_t i = hash & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = uint64_t(hash) << 32 | handle;
            ++count_;
        }

      private:
        std::pmr::vector<uint64_t> slots_;
        size_t count_ = 0;
    };

    // --- Input ---------------------------------------------------------------

    // Whether `n` unread bytes are buffered, reading one more chunk when not.
    // `last` is the skip after the element, where a reader that ends with
    // EndOfStream instead of a read of 0 bytes is taken at its word. Never
    // inlined: its chunk buffer must not join the frame of every level of the
    // recursive descent, which a nesting a hundred deep on a small thread
    // stack could then not hold.
    [[gnu::noinline]] Result<bool> ensureBuffered(size_t n, bool last = false) {
        if (input_.size() - pos_ >= n) return true;
        if (eof_) return false;
        char scratch[kChunk];
        size_t got = 0;
        while (got < kChunk) {
            Result<size_t> r = reader_.read(std::span<char>(scratch + got, kChunk - got));
            if (!r) {
                if (!(last && r.error() == Error::EndOfStream)) return r.error();
                eof_ = true;
                break;
            }
            if (*r == 0) {
                eof_ = true;
                break;
            }
            got += *r;
        }
        input_.insert(input_.end(), scratch, scratch + got);
        return input_.size() - pos_ >= n;
    }

    Result<bool> eatByte(char c) {
        if (!TRY(ensureBuffered(1)) || input_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    Result<std::optional<char>> eatDigit() {
        if (!TRY(ensureBuffered(1)) || !isDigit(input_[pos_])) return std::optional<char>();
        return std::optional<char>(input_[pos_++]);
    }

    Result<std::optional<char>> eatOneOf(char a, char b) {
        if (!TRY(ensureBuffered(1)) || (input_[pos_] != a && input_[pos_] != b)) return std::optional<char>();
        return std::optional<char>(input_[pos_++]);
    }

    // One UTF-8 character of a string: its code point; its bytes are
    // input_[start, pos_). Running out of input is EndOfStream, since the
    // string is still open.
    Result<uint32_t> readUtf8Char() {
        if (!TRY(ensureBuffered(1))) return Error::EndOfStream;
        auto lead = uint8_t(input_[pos_]);
        size_t len;
        uint32_t cp;
        if (lead < 0x80) {
            ++pos_;
            return uint32_t(lead);
        } else if ((lead & 0xe0) == 0xc0) {
            len = 2;
            cp = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            len = 3;
            cp = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            len = 4;
            cp = lead & 0x07;
        } else {
            return Error::MalformedJson;
        }
        if (!TRY(ensureBuffered(len))) return Error::EndOfStream;
        for (size_t i = 1; i < len; ++i) {
            auto b = uint8_t(input_[pos_ + i]);
            if ((b & 0xc0) != 0x80) return Error::MalformedJson;
            cp = cp << 6 | (b & 0x3f);
        }
        static constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return Error::MalformedJson;
        pos_ += len;
        return cp;
    }

    // --- Grammar -------------------------------------------------------------

    // Whitespace, one value, whitespace: the root.
    Result<JsonValue> parseElement() {
        SpanScope span(MK_HERE);
        TRY(parseWs(false));
        JsonValue root = TRY(parseValue());
        TRY(parseWs(true));
        return root;
    }

    Status parseWs(bool last) {
        SpanScope span(MK_HERE);
        while (TRY(ensureBuffered(1, last))) {
            char c = input_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
        return {};
    }

    // A literal is recognised by its own bytes; what follows is judged by
    // the caller's next step.
    Result<bool> eatLiteral(std::string_view word) {
        if (!TRY(ensureBuffered(word.size()))) return false;
        if (std::memcmp(&input_[pos_], word.data(), word.size()) != 0) return false;
        pos_ += word.size();
        return true;
    }

    Result<JsonValue> parseValue() {
        SpanScope span(MK_HERE);
        if (TRY(eatLiteral("null"))) return kJsonNull;
        if (TRY(eatLiteral("true"))) return kJsonTrue;
        if (TRY(eatLiteral("false"))) return kJsonFalse;
        if (auto v = TRY(parseNumber())) return *v;
        if (auto v = TRY(parseString())) return *v;
        if (auto v = TRY(parseArray())) return *v;
        if (auto v = TRY(parseObject())) return *v;
        return Error::MalformedJson;
    }

    Result<std::optional<JsonValue>> parseNumber() {
        SpanScope span(MK_HERE);
        text_.clear();
        if (TRY(eatByte('-'))) text_.push_back('-');
        if (TRY(eatByte('0'))) {
            text_.push_back('0');
            if (TRY(ensureBuffered(1)) && isDigit(input_[pos_])) return Error::MalformedJson;
        } else {
            TRY(appendDigits());
        }
        if (text_.empty()) return std::optional<JsonValue>();
        if (text_ == "-") return Error::MalformedJson;
        if (TRY(eatByte('.'))) {
            text_.push_back('.');
            if (!TRY(appendDigits())) return Error::MalformedJson;
        }
        if (TRY(eatOneOf('e', 'E'))) {
            text_.push_back('e');
            if (auto sign = TRY(eatOneOf('+', '-'))) text_.push_back(*sign);
            else text_.push_back('+');
            if (!TRY(appendDigits())) return Error::MalformedJson;
        }
        return std::optional<JsonValue>(TRY(addNumber(text_)));
    }

    // Appends every digit that follows; whether there was one.
    Result<bool> appendDigits() {
        bool any = false;
        while (auto d = TRY(eatDigit())) {
            text_.push_back(*d);
            any = true;
        }
        return any;
    }

    // Four hexadecimal digits of a \u escape.
    Result<uint32_t> readHex4() {
        if (!TRY(ensureBuffered(4))) return Error::EndOfStream;
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
            int h = hexDigitValue(input_[pos_ + i]);
            if (h < 0) return Error::MalformedJson;
            v = v << 4 | uint32_t(h);
        }
        pos_ += 4;
        return v;
    }

    // The code point of a \u escape, the "\u" already read. A high surrogate
    // takes the low one of its pair from the escape right after it, so that
    // characters outside the Basic Multilingual Plane survive; any other
    // surrogate names no character and is refused.
    Result<uint32_t> readEscapedCodePoint() {
        uint32_t cp = TRY(readHex4());
        if (cp >= 0xdc00 && cp <= 0xdfff) return Error::MalformedJson;
        if (cp < 0xd800 || cp > 0xdbff) return cp;
        if (!TRY(ensureBuffered(1))) return Error::EndOfStream;
        if (input_[pos_] != '\\') return Error::MalformedJson;
        if (!TRY(ensureBuffered(2))) return Error::EndOfStream;
        if (input_[pos_ + 1] != 'u') return Error::MalformedJson;
        pos_ += 2;
        uint32_t low = TRY(readHex4());
        if (low < 0xdc00 || low > 0xdfff) return Error::MalformedJson;
        return 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }

    Result<std::optional<JsonValue>> parseString() {
        SpanScope span(MK_HERE);
        if (!TRY(eatByte('"'))) return std::optional<JsonValue>();
        text_.clear();
        for (;;) {
            size_t start = pos_;
            uint32_t cp = TRY(readUtf8Char());
            if (cp == '"') break;
            if (cp == '\\') {
                switch (TRY(readUtf8Char())) {
                    case '"': text_.push_back('"'); break;
                    case '\\': text_.push_back('\\'); break;
                    case '/': text_.push_back('/'); break;
                    case 'b': text_.push_back('\b'); break;
                    case 'f': text_.push_back('\f'); break;
                    case 'n': text_.push_back('\n'); break;
                    case 'r': text_.push_back('\r'); break;
                    case 't': text_.push_back('\t'); break;
                    case 'u': appendUtf8(text_, TRY(readEscapedCodePoint())); break;
                    default: return Error::MalformedJson;
                }
            } else if (cp < 0x20) {
                // Escaped control characters are fine; raw ones are not.
                return Error::MalformedJson;
            } else {
                text_.append(&input_[start], pos_ - start);
            }
        }
        return std::optional<JsonValue>(TRY(addStr(text_)));
    }

    // Depth is counted before the opening byte is looked at, and restored on
    // every way out by the caller's ScopeExit.
    Status enter() {
        if (depth_ >= kMaxDepth) return Error::MalformedJson;
        ++depth_;
        return {};
    }

    Result<std::optional<JsonValue>> parseArray() {
        SpanScope span(MK_HERE);
        TRY(enter());
        ScopeExit leave([this] { --depth_; });
        if (!TRY(eatByte('['))) return std::optional<JsonValue>();
        TRY(parseWs(false));
        if (TRY(eatByte(']'))) return std::optional<JsonValue>(kJsonEmptyArray);
        // Element handles of every open array share one stack, so a level of
        // nesting costs no stack scratch of its own.
        size_t base = handles_.size();
        for (;;) {
            handles_.push_back(TRY(parseValue()));
            TRY(parseWs(false));
            if (TRY(eatByte(','))) {
                TRY(parseWs(false));
                if (TRY(eatByte(']'))) break;  // trailing comma
                continue;
            }
            if (TRY(eatByte(']'))) break;
            return Error::MalformedJson;
        }
        JsonValue v = TRY(addArray(std::span<const JsonValue>(handles_.data() + base, handles_.size() - base)));
        handles_.resize(base);
        return std::optional<JsonValue>(v);
    }

    Result<std::optional<JsonValue>> parseObject() {
        SpanScope span(MK_HERE);
        TRY(enter());
        ScopeExit leave([this] { --depth_; });
        if (!TRY(eatByte('{'))) return std::optional<JsonValue>();
        TRY(parseWs(false));
        if (TRY(eatByte('}'))) return std::optional<JsonValue>(kJsonEmptyObject);
        // Members of every open object share one stack. A repeated key keeps
        // its first place and takes the new value; keys are interned, so
        // equal texts have equal handles. Past a few members an index finds
        // repeats, so that a huge object is not quadratic.
        size_t base = members_.size();
        std::optional<std::pmr::unordered_map<JsonValue, size_t>> index;
        constexpr size_t kLinearMembers = 16;
        for (;;) {
            auto key = TRY(parseString());
            if (!key) return Error::MalformedJson;
            TRY(parseWs(false));
            if (!TRY(eatByte(':'))) return Error::MalformedJson;
            TRY(parseWs(false));
            JsonValue value = TRY(parseValue());
            std::optional<size_t> at;
            if (index) {
                if (auto it = index->find(*key); it != index->end()) at = it->second;
            } else {
                for (size_t i = base; i < members_.size() && !at; ++i)
                    if (members_[i].first == *key) at = i;
            }
            if (at) {
                members_[*at].second = value;
            } else {
                members_.emplace_back(*key, value);
                if (index) {
                    index->emplace(*key, members_.size() - 1);
                } else if (members_.size() - base > kLinearMembers) {
                    index.emplace(alloc_);
                    for (size_t i = base; i < members_.size(); ++i) index->emplace(members_[i].first, i);
                }
            }
            TRY(parseWs(false));
            if (TRY(eatByte(','))) {
                TRY(parseWs(false));
                if (TRY(eatByte('}'))) break;  // trailing comma
                continue;
            }
            if (TRY(eatByte('}'))) break;
            return Error::MalformedJson;
        }
        JsonValue v = TRY(addObject(std::span<const std::pair<JsonValue, JsonValue>>(members_.data() + base,
                                                                                    members_.size() - base)));
        members_.resize(base);
        return std::optional<JsonValue>(v);
    }

    // --- Output --------------------------------------------------------------

    // Whether `extra` more bytes keep the document within u32 offsets.
    bool fits(uint64_t extra) const { return extra <= kMaxDocument - doc_.size(); }

    void appendU32(uint32_t v) {
        char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        doc_.insert(doc_.end(), b, b + 4);
    }

    Result<JsonValue> addValue(JsonTag tag, InternMap& map, std::string_view bytes) {
        uint32_t hash = uint32_t(wyhash(bytes, 0));
        if (JsonValue hit = map.find(doc_, tag, bytes, hash)) return hit;
        if (!fits(5 + uint64_t(bytes.size()))) return Error::OutOfMemory;
        map.reserveOne();
        auto handle = JsonValue(doc_.size());
        doc_.push_back(char(tag));
        appendU32(uint32_t(bytes.size()));
        doc_.insert(doc_.end(), bytes.begin(), bytes.end());
        map.insert(hash, handle);
        return handle;
    }

    Result<JsonValue> addStr(std::string_view bytes) {
        Span span;
        beginSpanJsonValue(span, MK_HERE, bytes.size());
        ScopeExit end([&] { endSpan(span); });
        return addValue(JsonTag::String, strings_, bytes);
    }

    Result<JsonValue> addNumber(std::string_view text) {
        Span span;
        beginSpanJsonNumber(span, MK_HERE, text);
        ScopeExit end([&] { endSpan(span); });
        return addValue(JsonTag::Number, numbers_, text);
    }

    Result<JsonValue> addArray(std::span<const JsonValue> items) {
        Span span;
        beginSpanJsonValue(span, MK_HERE, items.size());
        ScopeExit end([&] { endSpan(span); });
        if (items.size() > std::numeric_limits<uint32_t>::max()) return Error::MalformedJson;
        if (!fits(5 + 4 * uint64_t(items.size()))) return Error::OutOfMemory;
        auto handle = JsonValue(doc_.size());
        doc_.push_back(char(JsonTag::Array));
        appendU32(uint32_t(items.size()));
        for (JsonValue h : items) appendU32(h);
        return handle;
    }

    Result<JsonValue> addObject(std::span<const std::pair<JsonValue, JsonValue>> members) {
        Span span;
        beginSpanJsonValue(span, MK_HERE, members.size());
        ScopeExit end([&] { endSpan(span); });
        if (members.size() > std::numeric_limits<uint32_t>::max()) return Error::MalformedJson;
        if (!fits(5 + 8 * uint64_t(members.size()))) return Error::OutOfMemory;
        auto handle = JsonValue(doc_.size());
        doc_.push_back(char(JsonTag::Object));
        appendU32(uint32_t(members.size()));
        for (auto& m : members) appendU32(m.first);
        for (auto& m : members) appendU32(m.second);
        return handle;
    }

    std::pmr::memory_resource* alloc_;
    JsonReader& reader_;
    // All input read so far; never compacted.
    std::pmr::vector<char> input_;
    size_t pos_ = 0;
    bool eof_ = false;
    std::pmr::vector<char> doc_;
    InternMap strings_;
    InternMap numbers_;
    uint16_t depth_ = 0;
    // The current string's or number's text; strings never nest.
    std::pmr::string text_;
    std::pmr::vector<JsonValue> handles_;
    std::pmr::vector<std::pair<JsonValue, JsonValue>> members_;
};

}  // namespace

Result<JsonDocument> parse(std::pmr::memory_resource* alloc, JsonReader& reader) {
    SpanScope span(MK_HERE);
    // The parser's containers report a failed allocation the only way the
    // standard library can; it becomes an error value here and goes no
    // further.
    return catchOutOfMemory([&]() -> Result<JsonDocument> {
        Parser parser(alloc, reader);
        return parser.run();
    });
}

Result<JsonDocument> parse(std::pmr::memory_resource* alloc, std::string_view text) {
    JsonSliceReader reader(text);
    return parse(alloc, reader);
}

// --- The current document ---------------------------------------------------

namespace {

thread_local const char* currentData = nullptr;
thread_local uint32_t currentSize = 0;

const char* valueAt(JsonValue value) {
    if (currentData == nullptr) panic("json: no current document");
    if (value == 0 || value >= currentSize) panic("json: handle outside the current document");
    return currentData + value;
}

// The u32 after the tag, checked to lie inside the document.
uint32_t countAt(JsonValue value) {
    if (uint64_t(value) + 5 > currentSize) panic("json: value runs past the document");
    return readU32(currentData + value + 1);
}

}  // namespace

void setCurrentDocument(const JsonDocument& doc) {
    if (currentData != nullptr) panic("json: a document is already current on this thread");
    currentData = doc.bytes().data();
    currentSize = uint32_t(doc.bytes().size());
}

void clearCurrentDocument(const JsonDocument& doc) {
    if (currentData != doc.bytes().data()) panic("json: clearing a document that is not current");
    currentData = nullptr;
    currentSize = 0;
}

JsonTag tagOf(JsonValue value) {
    auto tag = uint8_t(*valueAt(value));
    if (tag > uint8_t(JsonTag::Number)) panic("json: handle does not name a value");
    return JsonTag(tag);
}

std::optional<JsonValue> objectGet(JsonValue object, std::string_view key) {
    if (tagOf(object) != JsonTag::Object) panic("json: objectGet on a value that is not an object");
    uint32_t n = countAt(object);
    if (uint64_t(object) + 5 + 8 * uint64_t(n) > currentSize) panic("json: object runs past the document");
    const char* keys = currentData + object + 5;
    for (uint32_t i = 0; i < n; ++i) {
        JsonValue k = readU32(keys + 4 * i);
        std::string_view text = scalarText(k);
        if (text != key) continue;
        JsonValue v = readU32(keys + 4 * n + 4 * i);
        if (tagOf(v) == JsonTag::Null) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<std::string_view> objectGetString(JsonValue object, std::string_view key) {
    auto v = objectGet(object, key);
    if (!v || tagOf(*v) != JsonTag::String) return std::nullopt;
    return scalarText(*v);
}

std::optional<JsonValue> asObject(JsonValue value) {
    if (tagOf(value) != JsonTag::Object) return std::nullopt;
    return value;
}

std::string_view scalarText(JsonValue value) {
    JsonTag tag = tagOf(value);
    if (tag != JsonTag::String && tag != JsonTag::Number) panic("json: value is neither string nor number");
    uint32_t n = countAt(value);
    if (uint64_t(value) + 5 + n > currentSize) panic("json: text runs past the document");
    return {currentData + value + 5, n};
}

std::string_view tagName(JsonTag tag) {
    switch (tag) {
        case JsonTag::Zero: return "zero";
        case JsonTag::Null: return "null";
        case JsonTag::True: return "true";
        case JsonTag::False: return "false";
        case JsonTag::Object: return "object";
        case JsonTag::Array: return "array";
        case JsonTag::String: return "string";
        case JsonTag::Number: return "number";
    }
    return "zero";
}

}  // namespace json
}  // namespace mk
