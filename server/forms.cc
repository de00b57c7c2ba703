#include "server/forms.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "server/frame.h"
#include "server/guards.h"
#include "support/memory.h"
#include "support/parse.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

namespace {

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Status continueIfExpected(Request& request) {
    if (request.connection == nullptr) return {};
    // A client that asked to be told before it sends the body (curl does,
    // for larger bodies) would otherwise wait a second of its own first,
    // past the body's grace. Told only when nothing of the body is here:
    // one that sent it anyway needs no answer first.
    if (request.connection->reader.buffered() != 0) return {};
    std::optional<std::string_view> expect = request.headers.getHeader("expect");
    if (!expect || !equalsAsciiNoCase(*expect, "100-continue")) return {};
    SocketWriter& out = request.connection->writer;
    TRY(out.write("HTTP/1.1 100 Continue\r\n\r\n"));
    TRY(out.flush());
    return {};
}

Result<FormFields> parseForm(std::pmr::memory_resource& mem, std::string_view text) {
    return catchOutOfMemory([&]() -> Result<FormFields> {
        FormFields fields(&mem);
        while (!text.empty()) {
            size_t amp = text.find('&');
            std::string_view piece = text.substr(0, amp);
            text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
            if (piece.empty()) continue;
            size_t eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            std::string_view value;
            if (!raw.empty()) {
                auto* copy = static_cast<char*>(mem.allocate(raw.size(), 1));
                for (size_t i = 0; i < raw.size(); ++i) copy[i] = raw[i] == '+' ? ' ' : raw[i];
                value = percentDecodeInPlace(std::span<char>(copy, raw.size()));
            }
            fields.push_back(FormField{name, value});
        }
        return fields;
    });
}

std::optional<std::string_view> getFormValue(FormFields& fields, std::string_view name) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->name == name) {
            std::string_view v = it->value;
            fields.erase(it);
            return v;
        }
    }
    return std::nullopt;
}

Result<std::string_view> getFormStr(Writer& body, FormFields& fields, std::string_view name) {
    Span span;
    beginSpan(span, MK_HERE);
    std::optional<std::string_view> v = getFormValue(fields, name);
    if (v && !v->empty()) {
        endSpan(span);
        return *v;
    }
    Status s = failWithMessage(body, 400, strCat("mising required form field '", name, "'"));
    endSpan(span);
    return s.error();
}

Status failInvalidFormField(Writer& body, std::string_view name, std::string_view value) {
    return failWithMessage(body, 400, strCat("invalid form field '", name, "' value: ", value));
}

Result<size_t> getFormEnumIndex(Writer& body, FormFields& fields, std::string_view name,
                                std::span<const std::string_view> names) {
    Span span;
    beginSpan(span, MK_HERE);
    Result<std::string_view> v = getFormStr(body, fields, name);
    if (!v) {
        endSpan(span);
        return v.error();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *v) {
            endSpan(span);
            return i;
        }
    }
    Status s = failInvalidFormField(body, name, *v);
    endSpan(span);
    return s.error();
}

namespace {

// Cookies in order of name, and of place in the header among those of one
// name: every name view points into the one header value, so its address
// is its place.
struct CookieOrder {
    CookieParseCost* cost;
    bool operator()(const std::pair<std::string_view, std::string_view>& a,
                    const std::pair<std::string_view, std::string_view>& b) const {
        if (cost != nullptr) ++cost->comparisons;
        if (int c = a.first.compare(b.first); c != 0) return c < 0;
        return std::less<const char*>()(a.first.data(), b.first.data());
    }
};

}  // namespace

Result<CookieMap> parseCookies(std::pmr::memory_resource& mem, std::optional<std::string_view> header,
                               CookieParseCost* cost) {
    return catchOutOfMemory([&]() -> Result<CookieMap> {
        CookieMap cookies(&mem);
        if (!header) return cookies;
        std::string_view text = *header;
        for (;;) {
            size_t sep = text.find("; ");
            std::string_view piece = text.substr(0, sep);
            size_t eq = piece.find('=');
            if (eq != std::string_view::npos) cookies.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
            if (sep == std::string_view::npos) break;
            text = text.substr(sep + 2);
        }
        // One sort, then the first of each name kept: a head holds up to
        // about a megabyte of cookies, and a search of those kept for each
        // new one grew with the square of their number. A sort's worst
        // case is bounded whatever names a client chooses, where a hash of
        // names it chose could be made to collide.
        std::sort(cookies.begin(), cookies.end(), CookieOrder{cost});
        auto kept = std::unique(cookies.begin(), cookies.end(), [cost](const auto& a, const auto& b) {
            if (cost != nullptr) ++cost->comparisons;
            return a.first == b.first;
        });
        cookies.erase(kept, cookies.end());
        return cookies;
    });
}

std::optional<std::string_view> findCookie(const CookieMap& cookies, std::string_view name) {
    auto it = std::lower_bound(cookies.begin(), cookies.end(), name,
                               [](const auto& cookie, std::string_view n) { return cookie.first < n; });
    if (it == cookies.end() || it->first != name) return std::nullopt;
    return it->second;
}

Result<std::string_view> readBodyOf(Request& request, Writer& body, std::pmr::memory_resource& mem) {
    std::optional<std::string_view> lengthText = request.headers.getHeader("content-length");
    if (!lengthText) {
        std::optional<std::string_view> te = request.headers.getHeader("transfer-encoding");
        if (!te) return std::string_view();
        // Every form a browser posts has its length; a client that streams
        // one in chunks is told to send the length instead.
        if (*te == "chunked") {
            failStatus(body, 411);
            return answered();
        }
        return Error::TE;
    }
    // Any byte but a decimal digit is InvalidCharacter here (the general
    // number rule would call a letter Overflow); only a true overflow is.
    for (char c : *lengthText) {
        if (c < '0' || c > '9') return Error::InvalidCharacter;
    }
    uint64_t length = TRY(parseDigitsU64(*lengthText));
    if (length > kMaxRequestBody) {
        failStatus(body, 413);
        return answered();
    }
    if (length == 0) return std::string_view();
    MK_ASSERT(request.connection != nullptr);
    auto* buf = static_cast<char*>(tryAllocate(mem, static_cast<size_t>(length), 1));
    if (buf == nullptr) return Error::OutOfMemory;
    SocketReader& reader = request.connection->reader;
    TRY(continueIfExpected(request));
    const Pace pace = currentLimits().requestBody;
    const auto start = std::chrono::steady_clock::now();
    const auto overall = start + std::chrono::seconds(kBodyDeadlineSeconds);
    size_t have = 0;
    Status status;
    while (have < length) {
        // Each read may wait only until the bytes in hand fall behind the
        // pace: the grace, then 1 / minBytesPerSecond for each byte.
        auto until = overall;
        if (pace.minBytesPerSecond > 0) {
            auto behind = start + pace.grace + std::chrono::milliseconds(have * 1000 / pace.minBytesPerSecond + 1);
            until = std::min(until, behind);
        }
        reader.setDeadline(until);
        Result<size_t> n = reader.read(buf + have, static_cast<size_t>(length) - have);
        if (!n) {
            status = n.error();
            break;
        }
        if (*n == 0) {
            status = Error::EndOfStream;
            break;
        }
        have += *n;
    }
    reader.setDeadline(std::nullopt);
    if (!status) {
        // Too slow, or silent past a wait: the client's fault, told at once.
        if (status.error() == Error::E_ETIMEDOUT || status.error() == Error::E_EAGAIN) {
            failStatus(body, 408);
            return answered();
        }
        // Ended before the length it announced: the client's fault too. The
        // part in hand is never taken for the whole form, and a client that
        // only shut its side still reads why. A reset stays an error: no one
        // is left to tell.
        if (status.error() == Error::EndOfStream) {
            failStatus(body, 400);
            return answered();
        }
        return status.error();
    }
    return std::string_view(buf, have);
}

Result<std::string_view> readBody(Writer& body, std::pmr::memory_resource& mem) {
    return readBodyOf(currentRequest(), body, mem);
}

}  // namespace mk
