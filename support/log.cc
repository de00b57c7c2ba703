#include "support/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace mk::log {

namespace {

std::string_view levelWord(Level level) {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warning: return "warning";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
    }
    return "error";
}

std::string_view levelColour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warning: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
    }
    return "";
}

// Settled before main runs, so that the signal handler's lines only read it.
const bool gStderrIsTerminal = isatty(STDERR_FILENO) == 1;

bool stderrIsTerminal() { return gStderrIsTerminal; }

// Writes all of `data`, retrying on short writes; errors are dropped, since
// there is nowhere left to report them.
void writeAll(const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, len);
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Assembles the line into `out` (of `cap` bytes); returns its length.
size_t format(char* out, size_t cap, bool colour, Level level, std::string_view scope,
              std::string_view text) {
    size_t n = 0;
    auto put = [&](std::string_view s) {
        size_t k = std::min(s.size(), cap - 1 - n);
        std::memcpy(out + n, s.data(), k);
        n += k;
    };
    if (colour) put(levelColour(level));
    put(levelWord(level));
    if (colour) put("\x1b[0m");
    if (!scope.empty()) {
        put("(");
        put(scope);
        put(")");
    }
    put(": ");
    put(text);
    out[n++] = '\n';
    return n;
}

}  // namespace

void line(Level level, std::string_view scope, std::string_view text) {
    std::string out;
    out.reserve(text.size() + scope.size() + 32);
    if (stderrIsTerminal()) out.append(levelColour(level));
    out.append(levelWord(level));
    if (stderrIsTerminal()) out.append("\x1b[0m");
    if (!scope.empty()) {
        out.push_back('(');
        out.append(scope);
        out.push_back(')');
    }
    out.append(": ");
    out.append(text);
    out.push_back('\n');
    writeAll(out.data(), out.size());
}

void lineRaw(Level level, std::string_view scope, std::string_view text) {
    char buf[512];
    size_t n = format(buf, sizeof buf, stderrIsTerminal(), level, scope, text);
    writeAll(buf, n);
}

}  // namespace mk::log
