#include "pages/git_http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/git_access.h"
#include "pages/repo.h"
#include "repo/chunked.h"
#include "repo/pkt_line.h"
#include "repo/push_leftovers.h"
#include "repo/refs.h"
#include "repo/run_bound.h"
#include "server/forms.h"
#include "server/frame.h"
#include "server/guards.h"
#include "storage/db.h"
#include "storage/model.h"
#include "support/costly.h"
#include "support/departure.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parse.h"
#include "support/stop.h"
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

std::string formatTerm(const Term& term) { return termWords(term); }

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
    // Every Git request waits on this lock until the first answer.
    spec.deadline = git::kGitRunDeadline;
    ChildResult r = TRY(runChild(spec));
    if (!r.term.success()) return Error::E_ENOENT;
    std::string_view dir = r.out;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
    if (dir.empty()) return Error::E_ENOENT;
    cached = strCat(dir, "/git-http-backend");
    return cached;
}

void PackInAnswer::feed(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && (state_ == State::Length || state_ == State::Data)) {
        if (state_ == State::Length) {
            length_[lengthHave_++] = bytes[i++];
            if (lengthHave_ < 4) continue;
            lengthHave_ = 0;
            const std::string_view digits(length_, 4);
            if (digits == "PACK") {
                state_ = State::Found;
                return;
            }
            size_t n = 0;
            for (char c : digits) {
                const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (v < 0) {
                    state_ = State::Lost;
                    return;
                }
                n = n * 16 + static_cast<size_t>(v);
            }
            if (n == 3 || n > PktLineCheck::kLargestLine) {
                state_ = State::Lost;
                return;
            }
            if (n < 4) continue;  // a flush, delimiter or response-end
            dataLeft_ = n - 4;
            start_.clear();
            state_ = State::Data;
            continue;
        }
        const size_t take = std::min(dataLeft_, bytes.size() - i);
        if (start_.size() < kTell) start_.append(bytes.substr(i, std::min(take, kTell - start_.size())));
        i += take;
        dataLeft_ -= take;
        // The pack's data on side-band 1 tells by its start; the section's
        // name, by the whole line.
        const std::string_view line = start_;
        if (line.starts_with("\x01PACK") || line.starts_with("\x01packfile\n") ||
            (dataLeft_ == 0 && (line == "packfile\n" || line == "packfile"))) {
            state_ = State::Found;
            return;
        }
        if (dataLeft_ == 0) state_ = State::Length;
    }
}

// ---------------------------------------------------------------------------
// The CGI run

namespace {

constexpr size_t kStderrKeep = 1048576;
// Enough of a push's report for its unpack line and the refusals of a few
// dozen refs; the rest reaches the client alone.
constexpr size_t kReportKeep = 4096;
constexpr size_t kHeaderBlockMax = 65536;
// The backend's answer is held while it is small: an answer that ends
// within kHoldMax bytes goes out whole, with its length, and a backend that
// fails before that is answered 500 as it should be. Past kHoldMax, or once
// the body has waited kHoldTime, the head is sent and the body streamed to
// the client as the backend makes it, through a buffer of kHoldMax: no
// answer, however large, is ever copied whole anywhere. Streamed, it goes
// in chunks, each as the backend wrote it, and ends with the last chunk
// only once the backend has ended well: a backend or a server that dies
// midway leaves a client with a clone it sees cut, never a short pack it
// takes for the whole.
constexpr size_t kHoldMax = 65536;
constexpr auto kHoldTime = std::chrono::seconds(1);
// How long a backend that was made to fail may take to clean up before it
// is killed: git needs a moment to remove a quarantine of a large push.
constexpr auto kStopGrace = std::chrono::milliseconds(5000);

enum class BodyKind { None, Length, Chunked };

struct CgiOutcome {
    Term term;
    std::string err;
    std::string held;              // the output not yet sent: head block, then body
    std::optional<size_t> headEnd;  // in `held`, once the head block has ended
    bool badBody = false;          // the request body was malformed or cut off
    bool clientSlow = false;       // the client fell behind the pace, in or out
    bool backendSilent = false;    // the backend went silent past its bound
    bool stopped = false;          // the run was ended before the backend ended
    // Follows the answer's body when it is a push's report, to tell whether
    // receive-pack's last word (a flush) came before the backend ended.
    std::optional<PktLineCheck> report;
    // The start of a push's report, for the operator to be told what it
    // refused (pushReportRefusal): its refusals come first.
    std::string reportStart;
    // Follows the answer's body when it is upload-pack's, to tell whether
    // the transfer ends with it.
    std::optional<PackInAnswer> pack;
};

// Keeps the start of a push's report in `outcome`.
void keepReportStart(CgiOutcome& outcome, std::string_view bytes) {
    const size_t room = kReportKeep - std::min(kReportKeep, outcome.reportStart.size());
    outcome.reportStart.append(bytes.substr(0, std::min(room, bytes.size())));
}

// Where the CGI head block ends: just after its empty line, once it has
// come.
std::optional<size_t> cgiHeadEnd(std::string_view output) {
    size_t pos = 0;
    for (;;) {
        size_t nl = output.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = output.substr(pos, nl - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return nl + 1;
        pos = nl + 1;
    }
}

// Feeds the request body in, drains both outputs, and once the answer is
// committed streams it to the client, all in one poll loop, so that neither
// side ever waits on a full pipe the other does not read. Every wait has a
// bound: the client's bytes in and out keep the frame's pace, the backend
// may not stay silent past its bound while nobody waits on the client, and
// a client that goes ends the run. On every way out the backend is killed
// and reaped, with all it started.
Status runBackend(PipedChild& child, Request& request, BodyKind kind, uint64_t length, Response& response,
                  CgiOutcome& outcome, PktLineCheck* pktLines) {
    // A push stopped midway is made to fail rather than killed outright:
    // killed, git would leave its quarantine of the received objects (and
    // any ref lock) behind until the next start. The backend that copies
    // its body ends, so that receive-pack's input ends wherever the client
    // cut it; its hooks and helpers are killed; and receive-pack cleans up
    // as on any failure.
    ScopeExit reap([&] {
        if (child.pid <= 0) return;
        child.in.reset();
        stopFromBelowAndReap(child.pid, {child.out.get(), child.err.get()}, kStopGrace);
        outcome.stopped = true;
    });
    int fl = ::fcntl(child.in.get(), F_GETFL);
    if (fl < 0 || ::fcntl(child.in.get(), F_SETFL, fl | O_NONBLOCK) != 0) return lastErrno();

    SocketReader* reader = request.connection ? &request.connection->reader : nullptr;
    int socket = request.connection ? request.connection->socket : -1;
    const FrameLimits& limits = currentLimits();
    ChunkedDecoder chunks;
    uint64_t remaining = kind == BodyKind::Length ? length : 0;
    bool inputDone = kind == BodyKind::None || (kind == BodyKind::Length && length == 0) || reader == nullptr;
    std::string pending;  // decoded body bytes not yet taken by the backend
    size_t pendingPos = 0;
    // The backend has stopped reading (receive-pack refused the pack and
    // told why): the rest of the body is read and dropped, since git sends
    // its whole body before it reads a word of the answer, and a close with
    // its bytes unread would reset the connection under the answer.
    bool dropBody = false;
    auto lastClient = std::chrono::steady_clock::now();
    // Time spent waiting on the client alone (not on the backend), and the
    // bytes it sent in it: the body must keep the minimum pace.
    std::chrono::steady_clock::duration clientWait{};
    uint64_t clientBytes = 0;
    // Time the backend has been silent while nobody waited on the client.
    std::chrono::steady_clock::duration silence{};
    std::optional<std::chrono::steady_clock::time_point> firstBodyByte;
    size_t sentPos = 0;  // of `held`, once streamed
    ClientDeparture departure(socket);
    SendPacer pacer(socket, limits.pace, limits.sendWindow);
    // The costly place is lent while the relay waits on the client.
    bool paused = false;
    char buf[65536];

    // The body's bytes are judged before the backend may read them: one that
    // breaks the pkt-line framing, or ends inside a line, never reaches it.
    auto takeClientBytes = [&](std::string_view raw) -> Status {
        const size_t before = pending.size();
        if (kind == BodyKind::Length) {
            pending.append(raw.data(), raw.size());
            remaining -= raw.size();
            if (remaining == 0) inputDone = true;
        } else {
            Status s = chunks.feed(raw, pending);
            if (!s) return s;
            if (chunks.done()) inputDone = true;
        }
        if (dropBody) {
            pending.clear();
            return {};
        }
        if (pktLines != nullptr) {
            if (!pktLines->feed(std::string_view(pending).substr(before))) return Error::InvalidFormat;
            if (inputDone && !pktLines->mayEnd()) return Error::InvalidFormat;
        }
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
            outcome.badBody = true;
            return Error::InvalidChunkedBody;
        }
        Status fed = takeClientBytes(std::string_view(buf, *n));
        if (!fed) outcome.badBody = true;
        return fed;
    };
    // The head goes out, and from then on the body as it comes.
    auto commit = [&]() -> Status {
        TRY(applyCgiHeaders(std::string_view(outcome.held).substr(0, *outcome.headEnd), response));
        TRY(writeStreamedHead(request, response.status, response.headers));
        response.streamed = true;
        // A HEAD answer is its head alone.
        if (request.method == Method::HEAD) {
            sentPos = outcome.held.size();
            return {};
        }
        // What the backend wrote so far is the first chunk.
        const std::string early = outcome.held.substr(*outcome.headEnd);
        outcome.held.resize(*outcome.headEnd);
        appendChunk(outcome.held, early);
        sentPos = *outcome.headEnd;
        return {};
    };

    for (;;) {
        const bool unsent = response.streamed && sentPos < outcome.held.size();
        // Outputs closed, the run is over once the body is in too: fed to
        // the backend, or dropped once it stopped reading.
        if (!child.out.valid() && !child.err.valid() && !unsent && inputDone) break;
        if (inputDone && pendingPos == pending.size() && child.in.valid()) child.in.reset();

        // Bytes that came with the head are already in the reader's buffer:
        // take them before polling the socket, which would not report them.
        if (!inputDone && pendingPos == pending.size() && reader->buffered() > 0) {
            TRY(readClient());
            continue;
        }

        // Room for the backend's output: the head block while it lasts, the
        // held answer up to kHoldMax, then the send buffer.
        // (A request without a client, in tests, holds it all.)
        const size_t room = socket < 0              ? SIZE_MAX
                            : response.streamed     ? kHoldMax
                            : !outcome.headEnd      ? kHeaderBlockMax + 1
                                                    : *outcome.headEnd + kHoldMax;
        const size_t inHand = response.streamed ? outcome.held.size() - sentPos : outcome.held.size();
        const bool takeOutput = child.out.valid() && inHand < room;

        pollfd pfds[5];
        int roles[5];
        nfds_t n = 0;
        bool wantClient = !inputDone && pendingPos == pending.size();
        if (takeOutput) pfds[n] = {child.out.get(), POLLIN, 0}, roles[n++] = 0;
        if (child.err.valid()) pfds[n] = {child.err.get(), POLLIN, 0}, roles[n++] = 1;
        // Its input with nothing to write still tells when the backend
        // stops reading (an error on the pipe), and the rest of the body is
        // to be dropped.
        if (child.in.valid())
            pfds[n] = {child.in.get(), static_cast<short>(pendingPos < pending.size() ? POLLOUT : 0), 0}, roles[n++] = 2;
        // The client: its body, room for the answer, and whether it has
        // gone. Once the body is in, a reset or a close is its going, and
        // the end of its stream alone is asked about (support/departure.h);
        // while the body comes, that end is read as the body's own (too
        // early) end.
        if (socket >= 0) {
            short events = static_cast<short>((wantClient ? POLLIN : 0) | (unsent ? POLLOUT : 0) |
                                              (inputDone ? departure.events(response.streamed) : 0));
            pfds[n] = {socket, events, 0}, roles[n++] = 3;
        }

        // A relay that waits on its client alone (for the body, or for room
        // to send what it holds while the backend's output waits in its
        // pipe) lends its costly place meanwhile: the backend makes nothing
        // the client has not asked for, and a slow reader's pace would keep
        // others from their clones. The place is taken back, at once and
        // whatever others hold, once the client or the backend stirs, before
        // anything more is relayed: a transfer begun is never cut for want
        // of a place. It stays lent through a wait that ends with nothing,
        // so that a reader that has stopped never takes it back for a
        // moment. Only a wait that would block lends it: a client that keeps
        // up costs no lock.
        const bool onClientAlone = wantClient || (unsent && !takeOutput);
        auto takeBack = [&] {
            paused = false;
            resumeCostlyPlace();
        };
        if (paused && !onClientAlone) takeBack();
        auto pollStart = std::chrono::steady_clock::now();
        int rc = ::poll(pfds, n, onClientAlone && !paused ? 0 : 1000);
        if (rc == 0 && onClientAlone && !paused) {
            paused = pauseCostlyPlace();
            rc = ::poll(pfds, n, 1000);
        }
        // What the client is judged by: a wait for the place is the server's.
        auto waited = std::chrono::steady_clock::now() - pollStart;
        if (paused && rc > 0) {
            // A client gone needs no place to be let go (the socket's case
            // below ends the run): its worker does not wait for one. An end
            // of stream alone is not yet a going: it is asked about below.
            bool gone = false;
            for (nfds_t k = 0; k < n; ++k) {
                const short revents = pfds[k].revents;
                if (roles[k] == 3 && (revents & (POLLERR | POLLHUP)) && !((revents & POLLIN) && wantClient))
                    gone = true;
            }
            if (!gone) takeBack();
        }
        if (wantClient) {
            clientWait += waited;
            if (limits.pace.behind(clientBytes, clientWait) || limits.requestBody.behind(clientBytes, clientWait)) {
                outcome.clientSlow = true;
                return Error::E_ETIMEDOUT;
            }
        }
        if (unsent) {
            if (Status paced = pacer.waited(waited); !paced) {
                outcome.clientSlow = true;
                return paced.error();
            }
        }
        if (!wantClient && !unsent) {
            silence += waited;
            if (silence >= limits.backendSilence) {
                outcome.backendSilent = true;
                return Error::E_ETIMEDOUT;
            }
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (rc == 0) {
            if (wantClient && std::chrono::steady_clock::now() - lastClient > limits.wait) {
                outcome.clientSlow = true;
                return Error::E_ETIMEDOUT;
            }
        }
        for (nfds_t k = 0; k < n; ++k) {
            const short revents = pfds[k].revents;
            if (revents == 0) continue;
            switch (roles[k]) {
                case 0: {
                    ssize_t got = ::read(child.out.get(), buf, sizeof buf);
                    if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
                    if (got <= 0) {
                        child.out.reset();
                        break;
                    }
                    silence = {};
                    if (response.streamed && sentPos >= kHoldMax) {
                        outcome.held.erase(0, sentPos);
                        sentPos = 0;
                    }
                    if (response.streamed) appendChunk(outcome.held, std::string_view(buf, static_cast<size_t>(got)));
                    else outcome.held.append(buf, static_cast<size_t>(got));
                    // A HEAD answer is its head alone.
                    if (response.streamed && request.method == Method::HEAD) sentPos = outcome.held.size();
                    if (!outcome.headEnd) {
                        outcome.headEnd = cgiHeadEnd(outcome.held);
                        // The backend's own blocks are a few short lines.
                        if (!outcome.headEnd && outcome.held.size() > kHeaderBlockMax) return Error::StreamTooLong;
                        if (outcome.headEnd && outcome.report) {
                            outcome.report->feed(std::string_view(outcome.held).substr(*outcome.headEnd));
                            keepReportStart(outcome, std::string_view(outcome.held).substr(*outcome.headEnd));
                        }
                        if (outcome.headEnd && outcome.pack)
                            outcome.pack->feed(std::string_view(outcome.held).substr(*outcome.headEnd));
                    } else {
                        if (outcome.report) {
                            outcome.report->feed(std::string_view(buf, static_cast<size_t>(got)));
                            keepReportStart(outcome, std::string_view(buf, static_cast<size_t>(got)));
                        }
                        if (outcome.pack) outcome.pack->feed(std::string_view(buf, static_cast<size_t>(got)));
                    }
                    break;
                }
                case 1: {
                    ssize_t got = ::read(child.err.get(), buf, sizeof buf);
                    if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
                    if (got <= 0) {
                        child.err.reset();
                        break;
                    }
                    silence = {};
                    size_t keep = std::min(static_cast<size_t>(got), kStderrKeep - outcome.err.size());
                    outcome.err.append(buf, keep);
                    break;
                }
                case 2: {
                    if (pendingPos < pending.size()) {
                        ssize_t put = ::write(child.in.get(), pending.data() + pendingPos, pending.size() - pendingPos);
                        if (put >= 0) {
                            silence = {};
                            pendingPos += static_cast<size_t>(put);
                            if (pendingPos == pending.size()) {
                                pending.clear();
                                pendingPos = 0;
                            }
                            break;
                        }
                        if (errno == EINTR || errno == EAGAIN) break;
                    }
                    // The backend stopped reading (it has answered or died):
                    // the rest of the body has nowhere to go.
                    child.in.reset();
                    dropBody = true;
                    pending.clear();
                    pendingPos = 0;
                    break;
                }
                case 3:
                    if ((revents & POLLIN) && wantClient) {
                        TRY(readClient());
                    } else if ((revents & (POLLERR | POLLHUP | POLLRDHUP)) && departure.gone(revents, response.streamed)) {
                        // The client has gone: nobody wants the backend's work.
                        return Error::E_ECONNRESET;
                    }
                    if ((revents & POLLOUT) && unsent) {
                        ssize_t put = ::send(socket, outcome.held.data() + sentPos, outcome.held.size() - sentPos,
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                        if (put < 0) {
                            if (errno == EINTR || errno == EAGAIN) break;
                            return lastErrno();
                        }
                        sentPos += static_cast<size_t>(put);
                        pacer.sent(static_cast<uint64_t>(put));
                    }
                    break;
            }
        }

        // Commit once the held body is large or has waited long enough.
        if (!response.streamed && outcome.headEnd && outcome.held.size() > *outcome.headEnd && socket >= 0) {
            auto now = std::chrono::steady_clock::now();
            if (!firstBodyByte) firstBodyByte = now;
            if (outcome.held.size() - *outcome.headEnd >= kHoldMax || now - *firstBodyByte >= kHoldTime) TRY(commit());
        }
    }
    child.in.reset();
    outcome.term = waitChildTerm(child.pid);
    child.pid = -1;
    return {};
}

bool levelAllowsAnyone(AccessLevel level) { return level == AccessLevel::Public || level == AccessLevel::Unlisted; }

// A repository made by the new-repository form names the machine's default
// branch in HEAD ("master") while the client pushes another ("main"): with
// HEAD naming nothing, every page would answer as for an empty repository
// for ever. After a push, a HEAD that names no branch is pointed at the one
// the push brought (headToAdopt says which). Mirrors take their HEAD from
// upstream and are left alone. The push has been answered: a failure here
// is logged and changes nothing.
void adoptPushedBranch(RepoEntry& entry, int dir, std::pmr::memory_resource& mem) {
    if (entry.isMirror()) return;
    git::GitRepo repo(&mem, dir);
    Result<std::optional<std::string_view>> label = git::headToAdopt(repo, &mem);
    if (!label) {
        log::errorIn("git", "reading HEAD after a push to '", entry.name, "': ", errorName(label.error()));
        return;
    }
    if (!*label) return;
    // git writes HEAD under its own lock, as any git command would.
    std::vector<std::string> env;  // nothing of the server's own
    ChildSpec spec;
    spec.argv = {"git", "symbolic-ref", "HEAD", strCat("refs/heads/", **label)};
    spec.cwdFd = dir;
    spec.env = &env;
    spec.cap = 65536;
    spec.deadline = currentLimits().backendSilence;
    Result<ChildResult> ran = runChild(spec);
    if (!ran) {
        log::errorIn("git", "pointing HEAD of '", entry.name, "' at ", **label, ": ", errorName(ran.error()));
    } else if (!ran->term.success()) {
        log::errorIn("git", "pointing HEAD of '", entry.name, "' at ", **label, ": ", formatTerm(ran->term), ":\n",
                     ran->err);
    } else {
        log::infoIn("git", "HEAD of '", entry.name, "' named no branch: now ", **label);
    }
}

// Sends the answer the frame would send once the handler returns, now: the
// handler has more to do that the client should not wait for.
Status sendAnswerNow(Request& request, ResponseBody& body, Response& response) {
    if (response.streamed) return {};
    TRY(body.flush());
    response.streamed = true;
    if (std::optional<std::string_view> held = body.held())
        return writeResponseWithBody(request, response.status, response.headers, *held);
    TRY(writeResponseHead(request, response.status, response.headers, body.count()));
    if (request.method == Method::HEAD || !request.connection) return {};
    const FrameLimits& limits = currentLimits();
    return sendFileBody(request.connection->socket, body.fd(), body.count(), limits.pace, limits.sendWindow);
}

// Whether the disk under the folder open as `dir` has no room left: no
// block, or no inode, for the server. Where git's words name no errno (a
// child whose error text went nowhere the server reads), a pack refused on
// such a disk was refused for room.
bool diskWithoutRoom(int dir) {
    struct statvfs vfs;
    if (::fstatvfs(dir, &vfs) != 0) return false;
    return vfs.f_bavail == 0 || (vfs.f_files != 0 && vfs.f_favail == 0);
}

// A push whose report refuses it reaches the client in git's own words and
// nobody else: the operator is told here which repository refused it and
// why. A pack not taken (the "unpack" line) is most often an objects folder
// the server may not write, read-only (EROFS) or not its own (EACCES):
// which is told with it, when so; a disk full (ENOSPC) leaves the folder
// writable, and git's words name it, or else the disk's own count of free
// blocks does. A push that lost its ref to another one, moved meanwhile
// (ten clients pushing to one branch at once), is git refusing all but
// one, as it must: no fault, told for the record.
//
// `backendDied`: receive-pack refused the pack and ended while the backend
// still copied it to it, and the backend died on the closed pipe (SIGPIPE).
// Such a refusal with no errno is a pack git could not read, the client's
// (told for the record); with one, it is the server's disk, told as any
// other push refused there. False when the report refuses nothing.
bool logPushRefusal(const RepoEntry& entry, int dir, const CgiOutcome& outcome, bool backendDied) {
    const std::string refusal = pushReportRefusal(outcome.reportStart);
    if (refusal.empty()) return false;
    const std::string words = pushReportWords(outcome.reportStart) + outcome.err;
    if (std::vector<std::string> lost = refsLostToARace(refusal, words); !lost.empty()) {
        std::string refs;
        for (const std::string& ref : lost) refs += strCat(refs.empty() ? "" : ", ", ref);
        log::infoIn("git", "repository ", entry.name, ": a push lost ", refs,
                    " to another push that moved it first (", refusal, ")");
        return true;
    }
    const std::string folder = repoFolderPath(entry);
    std::optional<Error> cause = pushRefusalErrno(words);
    if (!cause && refusal.starts_with("unpack ") && diskWithoutRoom(dir)) cause = Error::E_ENOSPC;
    std::string written;
    if (refusal.starts_with("unpack ") && ::faccessat(dir, "objects", W_OK | X_OK, AT_EACCESS) != 0) {
        cause = lastErrno();
        written = strCat(" ('objects' in its folder '", folder, "' is not writable by the server: ",
                         errorName(*cause), ")");
    } else if (cause) {
        std::string_view what = "the disk under its folder '";
        std::string_view is = "' failed a read or a write";
        switch (*cause) {
            case Error::E_ENOSPC: is = "' is full"; break;
            case Error::E_EDQUOT: is = "' has no quota left for the server"; break;
            case Error::E_EROFS: is = "' is read-only"; break;
            case Error::E_EACCES:
            case Error::E_EPERM:
                what = "part of its folder '";
                is = "' is not writable by the server";
                break;
            default: break;
        }
        written = strCat(" (", what, folder, is, ": ", errorName(*cause), ")");
    }
    if (backendDied && !cause)
        log::infoIn("git", "repository ", entry.name, ": a push was refused: ", refusal,
                    " (git could not read its pack)", words.empty() ? "" : ":\n", words);
    else
        log::error("repository ", entry.name, ": a push was refused: ", refusal, written, words.empty() ? "" : ":\n",
                   words);
    return true;
}

// Makes every server's map follow a push git has taken. The change note is a
// write, and a lock held elsewhere may refuse it once the request has waited
// its one bound: the push is then in the repository, and the client is told
// so, but no server would show it. The note is tried again once the client
// has its whole answer, with a bound of its own, which the client no longer
// waits on. Refused again, or failed for any other reason (a full disk under
// the database, the repositories elsewhere), it is not lost: the map still
// holds the HEAD from before the push, the stored note too, and the first
// reader of HEAD on any server finds it moved and stores the note
// (followHeadSeen). Either way the client is answered as git answered it:
// the push landed, and a 500 would have it taken for one that did not.
Status followPush(Request& request, ResponseBody& body, Response& response, const RepoEntry& entry, int dir,
                  const Result<std::optional<std::string>>& headBefore) {
    Status noted = refreshAfterRefsMoved(entry, dir, headBefore);
    if (noted) return {};
    if (noted.error() != Error::Sqlite_BUSY) {
        if (firstNoteFailure(entry, noted.error()))
            log::errorIn("git", "push to '", entry.name, "' taken, but its change note could not be stored (",
                         errorName(noted.error()),
                         "): no server's map follows it until a reader of the repository's HEAD can store it");
        return {};
    }
    log::warningIn("git", "push to '", entry.name, "' taken, but its change note was refused (",
                   errorName(noted.error()), "); noting it again once the client has its answer");
    TRY(sendAnswerNow(request, body, response));
    // The answer is whole: its end is the end of the stream.
    if (request.connection) ::shutdown(request.connection->socket, SHUT_WR);
    releaseRequestWaits();
    noted = refreshAfterRefsMoved(entry, dir, headBefore);
    if (noted) {
        log::infoIn("git", "change note of the push to '", entry.name, "' stored at the second try: the maps follow it");
        return {};
    }
    (void)firstNoteFailure(entry, noted.error());
    log::errorIn("git", "push to '", entry.name,
                 "' taken, but no server's map follows it until a page of the repository reads its HEAD: its change "
                 "note failed again (",
                 errorName(noted.error()), ")");
    return {};
}

// Nothing when the request may use the private level of a repository
// owned by `owner`; otherwise 401 with "www-authenticate: Basic" or 403 is
// written and `answered()` returned.
Status git_proto_access_private(Request& request, Writer& body, std::pmr::memory_resource& mem, uint64_t owner,
                                Response& response) {
    SpanScope span(MK_HERE);
    GitAccess access = TRY(gitAccessPrivate(mem, request.headers.getHeader("authorization"), owner));
    if (access == GitAccess::Granted) return {};
    if (access == GitAccess::Forbidden) return fail(body, 403);
    TRY(response.headers.addHeader("www-authenticate", "Basic"));
    response.status = 401;
    (void)writeStatusLine(body, 401);
    (void)body.write("\n");
    return answered();
}

// The service whose transfer a GET of the ref listing begins, as the
// backend reads it from the query; empty for any other GET (the dumb
// protocol's files), which is no step of a transfer.
std::string_view listingService(Method method, std::string_view pathInfo, std::string_view query) {
    if (method != Method::GET || pathInfo != "/info/refs") return {};
    for (size_t guard = 0; guard <= query.size(); ++guard) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (item == "service=git-upload-pack") return "git-upload-pack";
        if (item == "service=git-receive-pack") return "git-receive-pack";
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

Status handler_git(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                   RepoEntry& entry, PathIterator& path) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit endSpanOnExit([&] { endSpan(span); });
    std::string_view rest = path.rest();
    if (rest.empty()) {
        std::string location = strCat("/", entry.name, "/");
        TRY(response.headers.addHeader("location", location));
        response.status = 303;
        return answered();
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
    uint64_t owner = entry.owner;
    if (!entry.isMirror()) {
        // Decided by the row as stored now, not as the map was built: a
        // setting saved through another server a moment ago holds here.
        // Only the row this entry was built from speaks for it.
        std::optional<Repository> row = TRY(byKeyRepositories(entry.name, &mem));
        if (!row || row->id != entry.row_id) return fail(body, 404);
        level = push ? row->access_git_proto_push : row->access_git_proto;
        owner = row->owner;
    }
    if (levelAllowsAnyone(level)) {
        if (entry.isMirror() && options().getOptionBool("mirrors-disable-clone")) return fail(body, 404);
    } else if (level == AccessLevel::Private) {
        TRY(git_proto_access_private(request, body, mem, owner, response));
    } else {
        return fail(body, 404);
    }

    // The request body: content-length, or the chunked coding (the frame
    // has refused a head with both); nothing else.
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

    const FrameLimits& limits = currentLimits();
    Result<int> opened = repoDir(entry);
    if (!opened && folderFault(opened.error()) != FolderFault::None)
        return failFolderFault(response, body, opened.error());
    const int dir = TRY(std::move(opened));
    // A part of the folder refused to the server fails git in its own
    // words, or not at all until the pack is half sent: it is looked for
    // before git runs, and told to the operator and the client as a page
    // tells it. A few opens beside a backend's start.
    if (std::optional<PartFault> part = partAtFault(dir)) return failPartFault(response, body, entry, *part);
    ChildSpec spec;
    spec.argv = {TRY(gitHttpBackendPath())};
    spec.cwdFd = dir;
    spec.env = &env;

    // The two services, posted to.
    const bool uploadPack = request.method == Method::POST && pathInfo.ends_with("/git-upload-pack");
    const bool receivePack = request.method == Method::POST && pathInfo.ends_with("/git-receive-pack");

    // The two services' request bodies are pkt-lines (a push's up to its
    // pack); a compressed one is left to the backend.
    std::optional<PktLineCheck> pktLines;
    if (!request.headers.getHeader("content-encoding")) {
        if (uploadPack) pktLines.emplace(PktLineCheck::Extent::Whole);
        else if (receivePack) pktLines.emplace(PktLineCheck::Extent::UntilFlush);
    }

    // Every run of the backend takes a costly place as a page's git run
    // does: a clone's packing, a push's indexing, even a ref listing of many
    // refs cost seconds, and a few clients looping on clones would otherwise
    // hold every worker. A step that finds none waits its turn without its
    // worker (support/costly.h), before it has sent its body and before
    // anything is run, and is served again from its head when its turn
    // comes. The place is given back once the answer is made, before the
    // change notes, unless more of the transfer is due: then it is kept as
    // a claim for the client's next step, which takes it over. The ref
    // listing's start takes a place too though its cost is only the refs':
    // it is where a transfer waits its turn, before any of it is done, and
    // its place is the claim the rest goes on with.
    const std::string_view service = uploadPack    ? "git-upload-pack"
                                     : receivePack ? "git-receive-pack"
                                                   : listingService(request.method, pathInfo, query);
    const bool listing = !service.empty() && !uploadPack && !receivePack;
    std::optional<CostlyPlace> place;
    place.emplace(takeTransferPlace(service, uploadPack || receivePack, push ? "a push" : "a clone or fetch"));
    if (!place->taken()) return Error::NoCostlyPlace;

    // A client that asks to be told before it sends the body (curl does,
    // for bodies over a mebibyte) gets it here, access granted, before the
    // body's pace starts counting: otherwise it would wait out a second of
    // its own and find the grace gone. Sent before the backend starts, so
    // that a client gone already leaves no backend to reap.
    const bool hasBody = kind == BodyKind::Chunked || (kind == BodyKind::Length && length > 0);
    if ((uploadPack || receivePack) && hasBody) TRY(continueIfExpected(request));

    // What HEAD stood for before a push, to tell whether the push moved
    // what every server's map shows.
    Result<std::optional<std::string>> headBefore = std::optional<std::string>{};
    if (receivePack) headBefore = headIdOf(dir);

    PipedChild child = TRY(spawnPiped(spec));
    CgiOutcome outcome;
    if (receivePack) outcome.report.emplace(PktLineCheck::Extent::Whole);
    if (uploadPack) outcome.pack.emplace();
    Status ran = runBackend(child, request, kind, length, response, outcome, pktLines ? &*pktLines : nullptr);
    // The backend has been killed and reaped on every way out. A push
    // stopped while it updated refs may leave its pack kept for ever.
    if (outcome.stopped && push) {
        if (size_t n = removeOrphanedPackKeeps(dir); n > 0)
            log::infoIn("git", "removed ", n, " pack keep(s) of a push stopped midway in '", entry.name, "'");
    }
    // A push refused for its pack (one index-pack could not read) ends with
    // the backend's death: receive-pack tells the client why and ends, and
    // the backend, still copying the body to it, dies on the closed pipe.
    // Its answer is whole, receive-pack's report to its last flush: the
    // client gets it, as from git's own backend behind any web server, and
    // tells its user why rather than that the server failed.
    const bool refusedWithReport = ran && !outcome.term.success() && outcome.headEnd && outcome.report &&
                                   outcome.report->endsWithFlush();
    if (refusedWithReport) {
        if (!logPushRefusal(entry, dir, outcome, true))
            log::infoIn("git", "push to '", entry.name, "' refused by receive-pack (backend ",
                        formatTerm(outcome.term), "):\n", outcome.err);
    } else if (receivePack && ran && outcome.term.success()) {
        (void)logPushRefusal(entry, dir, outcome, false);
    }
    if (response.streamed) {
        // Part of the answer is out: a failure can only cut it off.
        if (!ran || (!outcome.term.success() && !refusedWithReport)) {
            response.abort = true;
            // A client that stops sending or reading once it has its answer
            // under way is the client's fault, as a form body cut short is.
            if (!ran && outcome.clientSlow)
                log::infoIn("git", "client of '", entry.name, "' stalled after its answer began: ",
                            errorName(ran.error()));
            // A stop past its grace resets every connection still served:
            // the cut is the server's, not the client's going.
            else if (!ran && stopCut() && (ran.error() == Error::E_ECONNRESET || ran.error() == Error::E_EPIPE))
                log::infoIn("git", push ? "push to '" : "clone or fetch of '", entry.name,
                            "' cut by the server's stop during its answer: its backend was stopped");
            // A client that hangs up midway (a clone stopped by its user)
            // is the client's choice, not the backend's failure.
            else if (!ran && (ran.error() == Error::E_ECONNRESET || ran.error() == Error::E_EPIPE))
                log::infoIn("git", "client of '", entry.name, "' went away during its answer (",
                            errorName(ran.error()), "): its backend was stopped");
            else if (!ran) log::error("git backend cut off for '", entry.name, "': ", errorName(ran.error()));
            else log::error("git backend fail for '", entry.name, "': ", formatTerm(outcome.term), ":\n", outcome.err);
            return {};
        }
        // The backend ended well and all it wrote has gone: the body's end
        // tells the client so. A client that takes not even that cuts the
        // answer, but not what a push did: its change notes follow.
        if (request.method != Method::HEAD && request.connection) {
            SendPacer pacer(request.connection->socket, limits.pace, limits.sendWindow);
            if (!sendLastChunk(request.connection->socket, pacer)) response.abort = true;
        }
    } else if (!ran) {
        if (outcome.badBody) return fail(body, 400);
        if (outcome.clientSlow) return fail(body, 408);
        if (outcome.backendSilent) {
            response.status = 500;
            log::error("git backend fail for '", entry.name, "': silent for ", limits.backendSilence.count(),
                       " ms, killed:\n", outcome.err);
            return answered();
        }
        return ran.error();
    } else {
        if (!outcome.term.success() && !refusedWithReport) {
            response.status = 500;
            log::error("git backend fail for '", entry.name, "': ", formatTerm(outcome.term), ":\n", outcome.err);
            return answered();
        }
        // The whole answer is in hand; the end of the output ends a head
        // block without its empty line.
        size_t bodyStart = TRY(applyCgiHeaders(outcome.held, response));
        TRY(body.write(std::string_view(outcome.held).substr(bodyStart)));
    }

    // The backend answers some requests 5xx itself and still exits 0 (a
    // path it calls aliased, say): its reason is only in its error text.
    if (ran && outcome.term.success() && response.status >= 500)
        log::errorIn("git", "backend answered ", response.status, " for '", entry.name, "':\n", outcome.err);

    // Only a push that went through changes what the map shows (HEAD and
    // the refs); any other request refreshing would let anybody force
    // rebuilds. The answer is complete; from here the entry may be replaced.
    // A step answered with more of its transfer due keeps its place for the
    // client's next request: the ref listing's start, and upload-pack's
    // answers up to the one that carries the pack. A push ends with its
    // pack taken.
    if (ran && outcome.term.success() && response.status == 200 &&
        (listing || (uploadPack && !outcome.pack->found())))
        claimTransferPlace(service);
    place.reset();
    if (receivePack && response.status == 200) {
        adoptPushedBranch(entry, dir, mem);
        TRY(followPush(request, body, response, entry, dir, headBefore));
    }
    // The ref listing reads HEAD as every page of the repository does, and
    // follows it as they do: a repository only cloned and fetched after a
    // push whose change note was refused, or after a push straight into its
    // folder, shows the pushed commit in every server's lists from here on.
    if (ran && outcome.term.success() && response.status == 200 && pathInfo == "/info/refs") {
        if (Result<std::optional<std::string>> head = headIdOf(dir); head)
            followHeadSeen(entry, head->has_value() ? std::optional<std::string_view>(**head) : std::nullopt);
    }
    return {};
}

}  // namespace mk
