// error.h: the server's one error type and the Result that carries it.
//
// Fallible functions return `Result<T>`: a value, or an `Error` whose name is
// what goes on the wire ("x-error", the 500 page) and into "error: " lines.
// Errors are values; nothing here throws. Bugs abort (see MK_ASSERT).
//
//   Result<uint16_t> port = parseDigitsU16(text);
//   if (!port) return port.error();
//   uint16_t p = TRY(parseDigitsU16(text));   // the same, shorter
//
// A failed Result also remembers where its error was made: the source line
// that turned an `Error` into a Result. `error()` hands out the error with
// that line, so both forms above pass it up unchanged, into a Result of any
// type; only a bare `Error` (`Error e = port.error();`) forgets it, and a
// Result made from that names the line that made it. The origin is for the
// operator only, in the request's catch span and the log line; what a client
// reads never shows it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "support/error_list.h"

namespace mk {

enum class Error : uint16_t {
#define MK_ERROR_ENUM(name) name,
#define MK_ERROR_ENUM_ERRNO(name) E_##name,
#define MK_ERROR_ENUM_SQLITE(name) Sqlite_##name,
#define MK_ERROR_ENUM_ZLIB(name) Zlib_##name,
    MK_ERRORS(MK_ERROR_ENUM)
    MK_ERRORS_ERRNO(MK_ERROR_ENUM_ERRNO)
    MK_ERRORS_SQLITE(MK_ERROR_ENUM_SQLITE)
    MK_ERRORS_ZLIB(MK_ERROR_ENUM_ZLIB)
#undef MK_ERROR_ENUM_ZLIB
#undef MK_ERROR_ENUM
#undef MK_ERROR_ENUM_ERRNO
#undef MK_ERROR_ENUM_SQLITE
};

// The error's name, exactly as listed in error_list.h.
std::string_view errorName(Error e);

// Maps an SQLite primary result code (the low byte of any result) to its
// error; SQLITE_NOMEM is `OutOfMemory`.
Error errorFromSqlite(int code);

// Maps an errno value to its named error; values outside the list are
// `Unexpected`, and ENOMEM is `OutOfMemory`.
Error errorFromErrno(int err);

// The name of the current errno, for the common "call failed" path.
Error lastErrno();

// The source line where an error was made.
class ErrorOrigin {
  public:
    ErrorOrigin() = default;
#if defined(__cpp_lib_source_location)
    constexpr explicit ErrorOrigin(std::source_location where) : where_(where) {}
    const char* file() const { return where_.file_name(); }
    uint32_t line() const { return where_.line(); }

  private:
    std::source_location where_;
#else
    // clang 14 (the fuzz build) cannot give std::source_location with this
    // standard library; its builtins can.
    constexpr ErrorOrigin(const char* file, uint32_t line) : file_(file), line_(line) {}
    const char* file() const { return file_; }
    uint32_t line() const { return line_; }

  private:
    const char* file_ = "";
    uint32_t line_ = 0;
#endif
};

// A default argument naming the caller's line.
#if defined(__cpp_lib_source_location)
#define MK_ORIGIN_HERE ::mk::ErrorOrigin(std::source_location::current())
#else
#define MK_ORIGIN_HERE ::mk::ErrorOrigin(__builtin_FILE(), __builtin_LINE())
#endif

// An error with the line that made it: what `error()` gives and TRY passes
// up unchanged.
struct Failure {
    Error error;
    ErrorOrigin origin;
    // Compared, switched on and named as the bare Error it is; keeping it
    // as one drops the origin.
    operator Error() const { return error; }  // NOLINT: implicit on purpose
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(const T& v) : ok_(true) { new (&value_) T(v); }
    Result(T&& v) : ok_(true) { new (&value_) T(std::move(v)); }
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Failure>)
    Result(U&& v) : ok_(true) {
        new (&value_) T(std::forward<U>(v));
    }
    Result(Error e, ErrorOrigin origin = MK_ORIGIN_HERE) : ok_(false), failure_{e, origin} {}
    Result(Failure f) : ok_(false), failure_(f) {}

    Result(const Result& o) : ok_(o.ok_) {
        if (ok_) new (&value_) T(o.value_);
        else failure_ = o.failure_;
    }
    Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
        if (ok_) new (&value_) T(std::move(o.value_));
        else failure_ = o.failure_;
    }
    Result& operator=(Result o) {
        this->~Result();
        new (this) Result(std::move(o));
        return *this;
    }
    ~Result() {
        if (ok_) value_.~T();
    }

    explicit operator bool() const { return ok_; }
    bool ok() const { return ok_; }
    // The error with the line that made it: returned from a function, it
    // keeps that line rather than taking the line of the return.
    Failure error() const {
        if (ok_) std::abort();
        return failure_;
    }
    // The same, by the name that says it carries its origin.
    Failure failure() const {
        if (ok_) std::abort();
        return failure_;
    }
    T& value() & {
        if (!ok_) std::abort();
        return value_;
    }
    const T& value() const& {
        if (!ok_) std::abort();
        return value_;
    }
    T&& value() && {
        if (!ok_) std::abort();
        return std::move(value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    bool ok_;
    union {
        T value_;
        Failure failure_;
    };
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() : ok_(true) {}
    Result(Error e, ErrorOrigin origin = MK_ORIGIN_HERE) : ok_(false), failure_{e, origin} {}
    Result(Failure f) : ok_(false), failure_(f) {}
    explicit operator bool() const { return ok_; }
    bool ok() const { return ok_; }
    Failure error() const {
        if (ok_) std::abort();
        return failure_;
    }
    Failure failure() const {
        if (ok_) std::abort();
        return failure_;
    }
    void value() const {
        if (!ok_) std::abort();
    }

  private:
    bool ok_;
    Failure failure_{Error::Unexpected, {}};
};

using Status = Result<void>;

// What a guard or handler returns once it has written the whole answer
// itself (a redirect, a 404 or 403 page): no fault, but the caller must
// stop and write nothing more. The request frame sends what was written.
inline Error answered() { return Error::HttpNoOp; }
// Whether `e` (or a failed result) says so.
inline bool isAnswered(Error e) { return e == Error::HttpNoOp; }
template <class T>
bool isAnswered(const Result<T>& r) {
    return !r && isAnswered(r.error());
}

// True for the errors that mean no file descriptor could be had: the
// process's table is full, or the system's.
inline bool isDescriptorShortage(Error e) { return e == Error::E_EMFILE || e == Error::E_ENFILE; }

// A failed internal invariant: a bug, never bad input.
[[noreturn]] void panic(std::string_view message);

}  // namespace mk

// Returns the error, with its origin, from the enclosing function, or yields
// the value. (A GNU statement expression: g++ and clang both take it.)
#define TRY(expr)                                                              \
    ({                                                                         \
        auto mk_try_result_ = (expr);                                          \
        if (!mk_try_result_) return mk_try_result_.failure();                  \
        std::move(mk_try_result_).value();                                     \
    })

#define MK_ASSERT(cond)                                                        \
    do {                                                                       \
        if (!(cond)) ::mk::panic("assertion failed: " #cond);                  \
    } while (0)
