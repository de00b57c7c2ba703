// runtime.h: what the generated page writers call. The template compiler
// (tools/vimoc) turns each construct of a page source into a call of one of
// these, and the C++ type of the context field decides the kind:
//
//   {path}            writeValue: a text (anything convertible to
//                     std::string_view, or a fixed-length char array) is
//                     trimmed of line feeds and escaped; an unsigned integer
//                     is written in decimal; a bool as "true"/"false"; any
//                     type with an ADL-visible `templateText(v)` returning a
//                     std::string_view (enumerations, object ids) is written
//                     as that text.
//   {{path}}          writeRaw: a text's bytes, unchanged.
//   {#date path}      writeDateTime: the ADL-visible `formatDateTime(v)` (25
//                     characters, more for a zone of 100 hours or more)
//                     with a blank in place of its "T".
//   {#if path}        truthy: a text or list when not empty, an integer when
//                     not zero, a bool when true, an optional or a pointer
//                     when present.
//   {#ifequal a b}    equal: texts by bytes, integers by value, anything else
//                     with operator==.
//   a.b, a.len, a.0   deref steps through optionals and pointers (which must
//                     be present), length gives the size, element<N> the
//                     N-th member of a tuple or array.
//
// Kinds the language has no meaning for (writing a list, testing a record)
// fail the build with a static_assert.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <new>
#include <optional>
#include <ranges>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/error.h"
#include "support/writer.h"
#include "templates/lib/escape.h"
#include "tracing/trace.h"

namespace mk::vimo {

// Opened by every `compile` for the span that names the whole page; it ends
// in the destructor, so on every way out, a failed write included.
struct CompileSpan {
    CompileSpan() { beginSpan(span, SourceLocation::from("compile")); }
    ~CompileSpan() { endSpan(span); }
    CompileSpan(const CompileSpan&) = delete;
    CompileSpan& operator=(const CompileSpan&) = delete;

    Span span;
};

// A fault of the calling handler: a path stepped through an absent value.
// The handler's bug must cost its own request only, not every connection
// of the process, and a path's steps have no error path out of them: the
// first slip is logged with its source place and recorded in the open
// SlipScope, and the step goes on with an empty value (emptyValue), so
// that the rest of the page is written as filler nobody sees. The writer
// that opened the scope then fails with AbsentValue, which the request
// frame answers with its 500 page.
void absentValue(const char* where);

// Opened by `compile` and by every named writer, since a handler may call
// one on its own (the log page's rows): the outermost open on the thread
// collects the slips of everything it runs, and its finish() is the
// writer's result. An inner one leaves the verdict to it.
class SlipScope {
  public:
    SlipScope();
    ~SlipScope();
    SlipScope(const SlipScope&) = delete;
    SlipScope& operator=(const SlipScope&) = delete;

    // Nothing, or AbsentValue for the outermost scope when a slip happened
    // while it was open.
    Status finish() const;

  private:
    bool outermost_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Optional = IsOptional<std::remove_cvref_t<T>>::value;

template <class T>
concept Pointer = std::is_pointer_v<std::remove_cvref_t<T>>;

template <class T>
concept CharArray = std::is_array_v<std::remove_cvref_t<T>> &&
                    std::same_as<std::remove_cv_t<std::remove_extent_t<std::remove_cvref_t<T>>>, char>;

template <class T>
concept StdCharArray = requires { typename std::tuple_size<std::remove_cvref_t<T>>::type; } &&
                       std::same_as<typename std::remove_cvref_t<T>::value_type, char>;

template <class T>
concept Text = (std::convertible_to<const T&, std::string_view> && !Pointer<T> && !CharArray<T>);

template <class T>
concept NamedText = requires(const T& v) {
    { templateText(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept AnyText = Text<T> || CharArray<T> || StdCharArray<T> || NamedText<T>;

template <class T>
concept Char = std::same_as<std::remove_cv_t<T>, char> || std::same_as<std::remove_cv_t<T>, signed char> ||
               std::same_as<std::remove_cv_t<T>, unsigned char> || std::same_as<std::remove_cv_t<T>, char8_t> ||
               std::same_as<std::remove_cv_t<T>, char16_t> || std::same_as<std::remove_cv_t<T>, char32_t> ||
               std::same_as<std::remove_cv_t<T>, wchar_t>;

template <class T>
concept Integer = std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool> &&
                  !Char<std::remove_cvref_t<T>>;

template <class T>
concept Bool = std::same_as<std::remove_cvref_t<T>, bool>;

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
std::string_view textOf(const T& v) {
    if constexpr (NamedText<T>) {
        return std::string_view(templateText(v));
    } else if constexpr (CharArray<T>) {
        return std::string_view(v, std::extent_v<std::remove_cvref_t<T>>);
    } else if constexpr (StdCharArray<T>) {
        return std::string_view(v.data(), v.size());
    } else {
        return std::string_view(v);
    }
}

}  // namespace detail

// The value an absent optional or a null pointer stands for after
// absentValue: made empty (a record that keeps its texts in a request's
// memory gets a resource that never gives any), shared, never written to.
template <class T>
const T& emptyValue() {
    if constexpr (std::is_default_constructible_v<T>) {
        static const T value{};
        return value;
    } else if constexpr (std::is_constructible_v<T, std::pmr::memory_resource*>) {
        static const T value(std::pmr::null_memory_resource());
        return value;
    } else {
        static_assert(detail::kAlwaysFalse<T>, "a value a path steps through has no empty form");
    }
}

// One step of a path: an optional or a pointer is unwrapped (it must be
// present: see absentValue); anything else is itself.
template <class T>
const auto& deref(const T& v, const char* where) {
    if constexpr (detail::Optional<T>) {
        if (!v.has_value()) {
            absentValue(where);
            return deref(emptyValue<typename T::value_type>(), where);
        }
        return deref(*v, where);
    } else if constexpr (detail::Pointer<T>) {
        if (v == nullptr) {
            absentValue(where);
            return deref(emptyValue<std::remove_cv_t<std::remove_pointer_t<T>>>(), where);
        }
        return deref(*v, where);
    } else {
        return v;
    }
}

// `path.len`: the number of bytes of a text or elements of a list.
template <class T>
uint64_t length(const T& v) {
    if constexpr (detail::AnyText<T>) {
        return detail::textOf(v).size();
    } else if constexpr (std::ranges::sized_range<const T>) {
        return static_cast<uint64_t>(std::ranges::size(v));
    } else if constexpr (std::ranges::range<const T>) {
        return static_cast<uint64_t>(std::ranges::distance(v));
    } else {
        static_assert(detail::kAlwaysFalse<T>, "len applies to a text or a list");
    }
}

// `path.N`: a member of a tuple, pair or array.
template <size_t N, class T>
const auto& element(const T& v) {
    if constexpr (std::is_array_v<T>) {
        return v[N];
    } else {
        using std::get;
        return get<N>(v);
    }
}

// The truth test of {#if} and {#ifnot}.
template <class T>
bool truthy(const T& v) {
    if constexpr (detail::Bool<T>) {
        return v;
    } else if constexpr (detail::Optional<T>) {
        return v.has_value();
    } else if constexpr (detail::Pointer<T>) {
        return v != nullptr;
    } else if constexpr (detail::Integer<T>) {
        return v != 0;
    } else if constexpr (detail::Text<T>) {
        return !std::string_view(v).empty();
    } else if constexpr (std::ranges::range<const T>) {
        return !std::ranges::empty(v);
    } else {
        static_assert(detail::kAlwaysFalse<T>,
                      "{#if} tests a text, an integer, a bool, an optional or a list");
    }
}

// The equality of {#ifequal} and {#ifnotequal}.
template <class A, class B>
bool equal(const A& a, const B& b) {
    if constexpr (detail::Integer<A> && detail::Integer<B>) {
        return std::cmp_equal(a, b);
    } else if constexpr (detail::AnyText<A> && detail::AnyText<B>) {
        return detail::textOf(a) == detail::textOf(b);
    } else if constexpr (requires { static_cast<bool>(a == b); }) {
        return static_cast<bool>(a == b);
    } else {
        static_assert(detail::kAlwaysFalse<A>, "{#ifequal} cannot compare these kinds");
    }
}

// An unsigned integer in decimal: no sign, no leading zeros, "0" for zero.
Status writeIntUnsigned(Writer& w, uint64_t v);
inline Status writeValueU32(Writer& w, uint32_t v) { return writeIntUnsigned(w, v); }
Status writeSigned(Writer& w, int64_t v);

// {path}
template <class T>
Status writeValue(Writer& w, const T& v) {
    if constexpr (detail::Bool<T>) {
        return w.write(v ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (detail::Integer<T> && std::is_unsigned_v<T>) {
        return writeIntUnsigned(w, v);
    } else if constexpr (detail::Integer<T>) {
        return writeSigned(w, v);
    } else if constexpr (detail::AnyText<T>) {
        return writeTextValue(w, detail::textOf(v));
    } else {
        static_assert(detail::kAlwaysFalse<T>,
                      "{path} writes a text, an integer, a bool, or a type with templateText()");
    }
}

// {{path}}
template <class T>
Status writeRaw(Writer& w, const T& v) {
    static_assert(detail::AnyText<T>, "{{path}} writes a text");
    std::string_view text = detail::textOf(v);
    if (text.empty()) return {};
    return w.write(text);
}

// Writes a date-time's text form (25 characters for zones under 100 hours),
// its "T" replaced by a blank, as a text value. The text is put together in
// a buffer from the request's allocator, as every per-request text is.
Status writeDateText(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted);

// {#date path}
template <class T>
Status writeDateTime(std::pmr::memory_resource& alloc, Writer& w, const T& v) {
    const auto formatted = formatDateTime(v);
    return writeDateText(alloc, w, std::string_view(std::data(formatted), std::size(formatted)));
}

}  // namespace mk::vimo
