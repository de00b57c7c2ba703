#include "server/request.h"

#include <cstring>
#include <new>

namespace mk {

namespace {

constexpr std::string_view kMethodNames[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "QUERY"};

// The names grouped by length, so a token is compared only with names of
// its own length.
constexpr Method kLen3[] = {Method::GET, Method::PUT};
constexpr Method kLen4[] = {Method::HEAD, Method::POST};
constexpr Method kLen5[] = {Method::TRACE, Method::PATCH, Method::QUERY};
constexpr Method kLen6[] = {Method::DELETE};
constexpr Method kLen7[] = {Method::CONNECT, Method::OPTIONS};

template <size_t N>
std::optional<Method> findIn(const Method (&group)[N], std::string_view token) {
    for (Method m : group) {
        if (kMethodNames[static_cast<size_t>(m)] == token) return m;
    }
    return std::nullopt;
}

}  // namespace

std::string_view methodName(Method m) { return kMethodNames[static_cast<size_t>(m)]; }

std::optional<Method> lookupMethod(std::string_view token) {
    switch (token.size()) {
        case 3: return findIn(kLen3, token);
        case 4: return findIn(kLen4, token);
        case 5: return findIn(kLen5, token);
        case 6: return findIn(kLen6, token);
        case 7: return findIn(kLen7, token);
        default: return std::nullopt;
    }
}

Result<std::string_view> readUntilDelimiter(ByteSource& in, char (&line)[kHeadPieceMax], std::string_view delimiter) {
    size_t n = 0;
    const size_t d = delimiter.size();
    while (n < kHeadPieceMax) {
        line[n++] = TRY(in.readByte());
        if (n >= d && std::memcmp(line + n - d, delimiter.data(), d) == 0) return std::string_view(line, n - d);
    }
    return Error::StreamTooLong;
}

Result<Request> readRequestHead(ByteSource& in, Connection* connection, char (&line)[kHeadPieceMax],
                                std::pmr::memory_resource& mem) {
    std::string_view token = TRY(readUntilDelimiter(in, line, " "));
    std::optional<Method> method = lookupMethod(token);
    if (!method) return Error::InvalidFormat;

    std::string_view target = TRY(readUntilDelimiter(in, line, " "));
    // Only the origin form: "a:b" would otherwise be taken as a URL of its
    // own scheme and served as a path.
    if (!target.starts_with('/')) return Error::InvalidFormat;
    Url url = TRY(parseUrl(&mem, target, &fileBaseUrl()));

    std::string_view version = TRY(readUntilDelimiter(in, line, "\r\n"));
    if (version != "HTTP/1.1") return Error::InvalidFormat;

    HeaderList headers(mem, HeaderList::Mode::Request);
    TRY(headers.reserve(512, 40));
    for (;;) {
        std::string_view l = TRY(readUntilDelimiter(in, line, "\r\n"));
        if (l.empty()) break;
        if (headers.fieldCount() >= kHeaderFieldsMax) return Error::InvalidFormat;
        size_t colon = l.find(':');
        if (colon == std::string_view::npos) return Error::InvalidFormat;
        // The name is lower-cased in place in the line buffer.
        char* name = line;
        for (size_t i = 0; i < colon; ++i) {
            if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
        }
        std::string_view nameView(name, colon);
        if (!isHeaderNameLower(nameView)) return Error::InvalidFormat;
        std::string_view value = l.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        TRY(headers.addHeader(nameView, value));
    }

    Request r{connection, std::move(url), std::move(headers), *method};
    return r;
}

uint16_t framingStatus(const HeaderList& headers) {
    std::optional<std::string_view> te = headers.getHeader("transfer-encoding");
    std::optional<std::string_view> cl = headers.getHeader("content-length");
    // RFC 9112 6.1: a message with both is how requests are smuggled past a
    // front that frames by the other one; whichever we chose, somebody in
    // the path may have chosen differently.
    if (te && cl) return 400;
    if (te && *te != "chunked") return 501;
    if (cl) {
        if (cl->empty() || cl->size() > 19) return 400;  // 19 digits always fit in 64 bits
        for (char c : *cl) {
            if (c < '0' || c > '9') return 400;
        }
    }
    return 0;
}

void deinitRequest(Request& request) {
    request.url.href = std::pmr::string(request.url.href.get_allocator());
    request.headers.release();
}

}  // namespace mk
