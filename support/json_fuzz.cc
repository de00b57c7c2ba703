// json_fuzz.cc: libFuzzer target for the JSON parser. Built by the fuzz
// build (see CMakeLists.txt):
//
//   cmake --build build-fuzz --target json_fuzz
//   mkdir -p build-fuzz/json_corpus && build-fuzz/json_fuzz build-fuzz/json_corpus -max_total_time=60
//
// Each input is parsed twice, from one slice and read a byte at a time, and
// must give the same outcome; an accepted document is then walked and its
// layout checked: every handle names a value that starts before the
// container that holds it, every key is a string, and the whole buffer is
// covered by values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/json.h"

namespace {

class ByteReader final : public mk::JsonReader {
  public:
    explicit ByteReader(std::string_view text) : rest_(text) {}
    mk::Result<size_t> read(std::span<char> buf) override {
        if (rest_.empty() || buf.empty()) return size_t(0);
        buf[0] = rest_[0];
        rest_.remove_prefix(1);
        return size_t(1);
    }

  private:
    std::string_view rest_;
};

uint32_t u32(std::string_view doc, size_t at) {
    if (at + 4 > doc.size()) __builtin_trap();
    uint32_t v;
    std::memcpy(&v, doc.data() + at, 4);
    return v;
}

// Walks the buffer value by value from offset 19, checking each one.
void checkLayout(std::string_view doc, mk::JsonValue root) {
    if (doc.size() < mk::kJsonPrefixSize || root == 0 || root >= doc.size()) __builtin_trap();
    size_t at = mk::kJsonPrefixSize;
    bool rootSeen = root < mk::kJsonPrefixSize;
    auto handleOk = [&](uint32_t h, size_t container) { return h != 0 && h < container; };
    while (at < doc.size()) {
        if (at == root) rootSeen = true;
        auto tag = mk::JsonTag(uint8_t(doc[at]));
        uint32_t n = u32(doc, at + 1);
        switch (tag) {
            case mk::JsonTag::String:
            case mk::JsonTag::Number: at += 5 + size_t(n); break;
            case mk::JsonTag::Array:
                for (uint32_t i = 0; i < n; ++i)
                    if (!handleOk(u32(doc, at + 5 + 4 * i), at)) __builtin_trap();
                at += 5 + 4 * size_t(n);
                break;
            case mk::JsonTag::Object:
                for (uint32_t i = 0; i < n; ++i) {
                    uint32_t k = u32(doc, at + 5 + 4 * i);
                    if (!handleOk(k, at) || doc[k] != char(mk::JsonTag::String)) __builtin_trap();
                    if (!handleOk(u32(doc, at + 5 + 4 * (n + i)), at)) __builtin_trap();
                }
                at += 5 + 8 * size_t(n);
                break;
            default: __builtin_trap();
        }
    }
    if (at != doc.size() || !rootSeen) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto whole = mk::json::parse(text);
    ByteReader reader(text);
    auto trickled = mk::json::parse(std::pmr::get_default_resource(), reader);
    if (whole.ok() != trickled.ok()) __builtin_trap();
    if (!whole) {
        if (whole.error() != trickled.error()) __builtin_trap();
        if (whole.error() != mk::Error::MalformedJson && whole.error() != mk::Error::EndOfStream) __builtin_trap();
        return 0;
    }
    if (whole->bytes() != trickled->bytes() || whole->root != trickled->root) __builtin_trap();
    checkLayout(whole->bytes(), whole->root);
    // The accessors over the result must not trip on any of its objects.
    mk::json::CurrentDocument current(*whole);
    if (auto root = mk::json::asObject(whole->root)) {
        (void)mk::json::objectGet(*root, "a");
        (void)mk::json::objectGetString(*root, "");
    }
    return 0;
}
