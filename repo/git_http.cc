#include "repo/git_http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "accounts/git_access.h"
#include "server/frame.h"
#include "server/guards.h"
#include "storage/model.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parse.h"
#include "tracing/trace.h"

namespace mk {

// ---------------------------------------------------------------------------
// Small pieces

bool isPushRequest(std::string_view pathInfo, std::string_view query) {
    size_t slash = pathInfo.rfind('/');
    std::string_view last = slash == std::string_view::npos ? pathInfo : pathInfo.substr(slash + 1);
    return last.find("receive-pack") != std::string_view::npos ||
           query.find("receive-pack") != std::string_view::npos;
}

std::string formatTerm(const Term& term) {
    auto sigName = [](uint32_t n) -> std::string {
        const char* abbrev = sigabbrev_np(static_cast<int>(n));
        return abbrev ? strCat("SIG", abbrev) : std::to_string(n);
    };
    switch (term.kind) {
        case Term::Kind::Exited: return strCat(".{ .exited = ", term.code, " }");
        case Term::Kind::Signal: return strCat(".{ .signal = ", sigName(term.code), " }");
        case Term::Kind::Stopped: return strCat(".{ .stopped = ", sigName(term.code), " }");
        case Term::Kind::Unknown: break;
    }
    return strCat(".{ .unknown = ", term.code, " }");
}

Result<size_t> applyCgiHeaders(std::string_view output, Response& response) {
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        size_t lineEnd = nl == std::string_view::npos ? output.size() : nl;
        std::string_view line = output.substr(pos, lineEnd - pos);
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return pos;

        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // not a header line: ignored
        std::string name(line.substr(0, colon));
        for (char& ch : name) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);

        if (name == "status") {
            // RFC 3875 6.3.3: the Status field is the response's status.
            std::optional<uint16_t> code;
            if (value.size() >= 3) {
                if (auto parsed = parseDigitsU16(value.substr(0, 3)); parsed) code = *parsed;
            }
            if (code && *code >= 100 && reasonPhrase(*code)) {
                response.status = *code;
            } else {
                log::errorIn("git", "backend sent an unusable status: ", value);
                response.status = 502;
            }
            continue;
        }
        if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
        if (!isHeaderNameLower(name) || name.empty()) continue;
        Status added = response.headers.addHeader(name, value);
        if (!added && added.error() != Error::InvalidHeaderValue) return added.error();
    }
    return output.size();
}

Result<std::string> gitHttpBackendPath() {
    static std::mutex m;
    static std::string cached;
    std::lock_guard<std::mutex> lock(m);
    if (!cached.empty()) return cached;
    ChildSpec spec;
    spec.argv = {"git", "--exec-path"};
    spec.cap = 4096;
    ChildResult r = TRY(runChild(spec));
    if (!r.term.success()) return Error::E_ENOENT;
    std::string_view dir = r.out;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
    if (dir.empty()) return Error::E_ENOENT;
    cached = strCat(dir, "/git-http-backend");
    return cached;
}

// ---------------------------------------------------------------------------
// The CGI run

namespace {

constexpr size_t kStderrKeep = 1048576;
constexpr size_t kHeaderBlockMax = 65536;

enum class BodyKind { None, Length, Chunked };

struct CgiOutcome {
    Term term;
    std::string err;
    bool badBody = false;  // the request body was malformed or cut off
};

Status writeAllFd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Feeds the request body in and drains both outputs, all in one poll loop,
// so that neither side ever waits on a full pipe the other does not read.
Result<CgiOutcome> runBackend(PipedChild& child, Request& request, BodyKind kind, uint64_t length, int outFile) {
    CgiOutcome outcome;
    ScopeExit reap([&] {
        if (child.pid > 0) killAndReap(child.pid);
    });
    int fl = ::fcntl(child.in.get(), F_GETFL);
    if (fl < 0 || ::fcntl(child.in.get(), F_SETFL, fl | O_NONBLOCK) != 0) return lastErrno();

    SocketReader* reader = request.connection ? &request.connection->reader : nullptr;
    int socket = request.connection ? request.connection->socket : -1;
    ChunkedDecoder chunks;
    uint64_t remaining = kind == BodyKind::Length ? length : 0;
    bool inputDone = kind == BodyKind::None || (kind == BodyKind::Length && length == 0) || reader == nullptr;
    std::string pending;  // decoded body bytes not yet taken by the backend
    size_t pendingPos = 0;
    const FrameLimits& limits = currentLimits();
    auto lastClient = std::chrono::steady_clock::now();
    // Time spent waiting on the client alone (not on the backend), and the
    // bytes it sent in it: the body must keep the minimum pace.
    std::chrono::steady_clock::duration clientWait{};
    uint64_t clientBytes = 0;
    char buf[65536];

    auto takeClientBytes = [&](std::string_view raw) -> Status {
        if (kind == BodyKind::Length) {
            pending.append(raw.data(), raw.size());
            remaining -= raw.size();
            if (remaining == 0) inputDone = true;
            return {};
        }
        Status s = chunks.feed(raw, pending);
        if (!s) return s;
        if (chunks.done()) inputDone = true;
        return {};
    };
    auto readClient = [&]() -> Status {
        size_t want = sizeof buf;
        if (kind == BodyKind::Length) want = static_cast<size_t>(std::min<uint64_t>(want, remaining));
        else if (chunks.done()) return {};
        Result<size_t> n = reader->read(buf, want);
        if (!n) return n.error();
        lastClient = std::chrono::steady_clock::now();
        clientBytes += *n;
        if (*n == 0) {
            // The client ended early: a body shorter than it said, or a
            // chunked body without its last chunk, is not a body at all.
            // Handing the backend a short body as if complete leaves it
            // waiting for the rest for ever.
            return Error::InvalidChunkedBody;
        }
        Status fed = takeClientBytes(std::string_view(buf, *n));
        if (!fed) outcome.badBody = true;
        return fed;
    };

    while (child.out.valid() || child.err.valid()) {
        if (inputDone && pendingPos == pending.size() && child.in.valid()) child.in.reset();

        // Bytes that came with the head are already in the reader's buffer:
        // take them before polling the socket, which would not report them.
        if (!inputDone && pendingPos == pending.size() && reader->buffered() > 0) {
            TRY(readClient());
            continue;
        }

        pollfd pfds[4];
        int roles[4];
        nfds_t n = 0;
        bool wantClient = !inputDone && pendingPos == pending.size();
        if (child.out.valid()) pfds[n] = {child.out.get(), POLLIN, 0}, roles[n++] = 0;
        if (child.err.valid()) pfds[n] = {child.err.get(), POLLIN, 0}, roles[n++] = 1;
        if (child.in.valid() && pendingPos < pending.size()) pfds[n] = {child.in.get(), POLLOUT, 0}, roles[n++] = 2;
        if (wantClient) pfds[n] = {socket, POLLIN, 0}, roles[n++] = 3;

        auto pollStart = std::chrono::steady_clock::now();
        int rc = ::poll(pfds, n, 1000);
        if (wantClient) {
            clientWait += std::chrono::steady_clock::now() - pollStart;
            if (limits.pace.behind(clientBytes, clientWait)) return Error::E_ETIMEDOUT;
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (rc == 0) {
            if (wantClient && std::chrono::steady_clock::now() - lastClient > limits.wait)
                return Error::E_ETIMEDOUT;
            continue;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0) continue;
            switch (roles[k]) {
                case 0: {
                    ssize_t got = ::read(child.out.get(), buf, sizeof buf);
                    if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
                    if (got <= 0) {
                        child.out.reset();
                        break;
                    }
                    TRY(writeAllFd(outFile, std::string_view(buf, static_cast<size_t>(got))));
                    break;
                }
                case 1: {
                    ssize_t got = ::read(child.err.get(), buf, sizeof buf);
                    if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
                    if (got <= 0) {
                        child.err.reset();
                        break;
                    }
                    size_t keep = std::min(static_cast<size_t>(got), kStderrKeep - outcome.err.size());
                    outcome.err.append(buf, keep);
                    break;
                }
                case 2: {
                    ssize_t put = ::write(child.in.get(), pending.data() + pendingPos, pending.size() - pendingPos);
                    if (put < 0) {
                        if (errno == EINTR || errno == EAGAIN) break;
                        // The backend stopped reading (it has answered or
                        // died): the rest of the body has nowhere to go.
                        child.in.reset();
                        inputDone = true;
                        pending.clear();
                        pendingPos = 0;
                        break;
                    }
                    pendingPos += static_cast<size_t>(put);
                    if (pendingPos == pending.size()) {
                        pending.clear();
                        pendingPos = 0;
                    }
                    break;
                }
                case 3:
                    TRY(readClient());
                    break;
            }
        }
    }
    child.in.reset();
    outcome.term = waitChildTerm(child.pid);
    child.pid = -1;
    return outcome;
}

// Copies the backend's output file from `offset` into the response body.
Status copyToBody(int fd, uint64_t offset, ResponseBody& body) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (n == 0) return {};
        TRY(body.write(std::string_view(buf, static_cast<size_t>(n))));
        offset += static_cast<uint64_t>(n);
    }
}

bool levelAllowsAnyone(AccessLevel level) { return level == AccessLevel::Public || level == AccessLevel::Unlisted; }

}  // namespace

Status handler_git(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                   RepoEntry& entry, PathIterator& path) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit endSpanOnExit([&] { endSpan(span); });
    setRoute("/{repo}.git");

    std::string_view rest = path.rest();
    if (rest.empty()) {
        std::string location = strCat("/", entry.name, "/");
        TRY(response.headers.addHeader("location", location));
        response.status = 303;
        return Error::HttpNoOp;
    }

    // The backend reads PATH_INFO as it stands and decodes QUERY_STRING
    // itself; with no "%" in either, the text judged here is the text it
    // acts on.
    std::string pathInfo = strCat("/", rest);
    std::string_view query = request.query();
    if (query.starts_with('?')) query.remove_prefix(1);
    if (pathInfo.find('%') != std::string::npos || query.find('%') != std::string_view::npos ||
        query.find('+') != std::string_view::npos)
        return fail(body, 400);

    bool push = isPushRequest(pathInfo, query);
    AccessLevel level = push ? entry.access_git_proto_push : entry.access_git_proto;
    if (levelAllowsAnyone(level)) {
        if (entry.isMirror() && options().getOptionBool("mirrors-disable-clone")) return fail(body, 404);
    } else if (level == AccessLevel::Private) {
        std::optional<Repository> row = TRY(byKeyRepositories(entry.name, &mem));
        if (!row) return fail(body, 404);
        TRY(git_proto_access_private(request, body, mem, *row, response));
    } else {
        return fail(body, 404);
    }

    // The request body: content-length, or the chunked coding (which wins
    // when both are sent, as RFC 9112 has it); nothing else.
    BodyKind kind = BodyKind::None;
    uint64_t length = 0;
    std::optional<std::string_view> te = request.headers.getHeader("transfer-encoding");
    std::optional<std::string_view> cl = request.headers.getHeader("content-length");
    if (te) {
        if (*te != "chunked") return Error::TE;
        kind = BodyKind::Chunked;
    } else if (cl) {
        for (char c : *cl) {
            if (c < '0' || c > '9') return Error::InvalidCharacter;
        }
        length = TRY(parseDigitsU64(*cl));
        kind = BodyKind::Length;
    }

    // The environment from nothing: no variable of the server's own (its
    // secrets among them) reaches the backend or the repository's hooks.
    std::vector<std::string> env;
    env.push_back("GIT_HTTP_EXPORT_ALL=");
    env.push_back(strCat("REQUEST_METHOD=", methodName(request.method)));
    env.push_back("GIT_PROJECT_ROOT=.");
    env.push_back(strCat("PATH_INFO=", pathInfo));
    env.push_back(strCat("QUERY_STRING=", query));
    if (auto v = request.headers.getHeader("git-protocol")) env.push_back(strCat("HTTP_GIT_PROTOCOL=", *v));
    if (request.method == Method::POST) {
        if (auto v = request.headers.getHeader("content-type")) env.push_back(strCat("CONTENT_TYPE=", *v));
        if (kind == BodyKind::Length) env.push_back(strCat("CONTENT_LENGTH=", length));
        if (auto v = request.headers.getHeader("content-encoding"))
            env.push_back(strCat("HTTP_CONTENT_ENCODING=", *v));
    }
    for (const std::string& e : env) {
        if (e.find('\0') != std::string::npos) return fail(body, 400);
    }

    ChildSpec spec;
    spec.argv = {TRY(gitHttpBackendPath())};
    spec.cwdFd = entry.dir.get();
    spec.env = &env;

    FileDesc outFile(TRY(createBodyFile()));
    PipedChild child = TRY(spawnPiped(spec));
    Result<CgiOutcome> ran = runBackend(child, request, kind, length, outFile.get());
    if (!ran) {
        // The backend has been killed and reaped on the way out.
        if (ran.error() == Error::InvalidChunkedBody) return fail(body, 400);
        if (ran.error() == Error::E_ETIMEDOUT) return fail(body, 408);
        return ran.error();
    }
    CgiOutcome& outcome = *ran;
    if (outcome.badBody) return fail(body, 400);

    if (!outcome.term.success()) {
        response.status = 500;
        log::error("git backend fail: ", formatTerm(outcome.term), ":\n", outcome.err);
        return Error::HttpNoOp;
    }

    // The header block must end within its bound; the backend's own blocks
    // are a few short lines.
    char head[kHeaderBlockMax];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::pread(outFile.get(), head + have, sizeof head - have, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (n == 0 || have + static_cast<size_t>(n) == sizeof head) {
            have += static_cast<size_t>(n);
            break;
        }
        have += static_cast<size_t>(n);
    }
    size_t bodyStart = TRY(applyCgiHeaders(std::string_view(head, have), response));
    TRY(copyToBody(outFile.get(), bodyStart, body));
    outFile.reset();

    // Only a push that went through changes what the map shows (HEAD and
    // the refs); any other request refreshing would let anybody force
    // rebuilds. The answer is complete; from here the entry may be replaced.
    if (push && request.method == Method::POST && pathInfo.ends_with("/git-receive-pack") &&
        response.status == 200)
        TRY(refresh());
    return {};
}

}  // namespace mk
