/*
 * Makes a throwaway certificate chain by running openssl, then serves HTTP over TLS from one
 * background thread that takes connections one after another. The constructor binds, listens and
 * starts that thread; serve() accepts a connection and handle() reads one request, records it raw
 * and parsed, picks an answer and writes it. Test code changes the answers and reads the records
 * from other threads, so that state is guarded by mu_, while stop_ is atomic and ends the loops.
 * The parsing helpers are lenient: malformed input yields empty or literal parts, not an error.
 */
#include "testlib/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/parse.h"

namespace mk::test {

// The order matters: the signing step reads the extension file, the CA pair and the request that
// the earlier steps write. -nodes leaves the keys without a passphrase, so nothing prompts and the
// server can load its key unattended.
TestPki::TestPki() {
    caFile_ = dir_.sub("ca.pem");
    certFile_ = dir_.sub("server.pem");
    keyFile_ = dir_.sub("server.key");
    std::string caKey = dir_.sub("ca.key"), csr = dir_.sub("server.csr"), ext = dir_.sub("ext.cnf");
    writeFile(ext,
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", caKey, "-out", caFile_, "-days", "2", "-subj", "/CN=morvane test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                keyFile_, "-out", csr, "-subj", "/CN=127.0.0.1"});
    runCommand({"openssl", "x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-CAcreateserial",
                "-out", certFile_, "-days", "2", "-extfile", ext});
}

// extraHeaders is inserted raw before the empty line, so each field in it must bring its own
// "\r\n", as in "location: /x\r\n". Without it, the empty line would merely end that field and the
// body would be read as more header.
std::string httpResponse(int status, std::string_view reason, std::string_view body,
                         std::string_view extraHeaders) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
    out += "connection: close\r\n";
    out += extraHeaders;
    out += "\r\n";
    out += body;
    return out;
}

namespace {

std::string formDecodeValue(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // An escape needs two characters after the percent sign: in "%41" i is 0 and 0 + 2 < 3
        // holds, giving "A". A cut-off "%4", or digits that parseHexByte rejects, are kept
        // literally.
        if (v[i] == '%' && i + 2 < v.size()) {
            if (Result<uint8_t> byte = parseHexByte(v.substr(i + 1, 2))) {
                out.push_back(char(*byte));
                i += 2;
                continue;
            }
        }
        out.push_back(v[i] == '+' ? ' ' : v[i]);
    }
    return out;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes from 0x80 up.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

TlsRequest parseReceived(const std::string& raw) {
    TlsRequest r;
    size_t headEnd = raw.find("\r\n\r\n");
    r.head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) r.body = raw.substr(headEnd + 4);
    size_t lineEnd = r.head.find("\r\n");
    std::string line = r.head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 characters from
    // index 4, "/a?b=1". Without a first space the search starts at the line's end and finds
    // nothing; without a second, the target runs to the end of the line.
    size_t sp2 = line.find(' ', sp1 == std::string::npos ? line.size() : sp1 + 1);
    if (sp1 != std::string::npos) {
        r.method = line.substr(0, sp1);
        r.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    return r;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        // Empty pieces are skipped, so "a=1&&b=2" gives two pairs. Only the first "=" splits, and
        // decoding comes after splitting, so an escaped "&" or "=" stays inside its name or value.
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(formDecodeValue(name), formDecodeValue(value));
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::string> TlsRequest::header(std::string_view name) const {
    const std::string want = lowered(name) + ":";
    // Starts at the end of the request line, so that line is never taken for a field. The colon in
    // the wanted text keeps "host" from matching "hostname:".
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        size_t next = head.find("\r\n", at + 2);
        std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (lowered(field.substr(0, want.size())) == want) {
            std::string value = field.substr(want.size());
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        at = next;
    }
    return std::nullopt;
}

// A name that is present without "=" gives an empty string; nullopt means that it is absent.
std::optional<std::string> TlsRequest::queryValue(std::string_view name) const {
    for (auto& [n, v] : decodeForm(query))
        if (n == name) return v;
    return std::nullopt;
}

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "TLS test server: cannot load " << certFile;
    }
    ctx_ = ctx;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and parallel tests do not collide;
    // getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        ADD_FAILURE() << "TLS test server: cannot listen";
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    response_ = httpResponse(404, "Not Found", "");
    // Started last, since serve() at once uses the context, the socket and the default response
    // set above.
    thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
    // The thread must be joined before the socket and the context are released, because it uses
    // both. It sees stop_ within about 50 ms when idle or holding, but an exchange with a stalled
    // client can delay the join until its socket time-out.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsTestServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// Sets the fallback only: an answer registered with on() for the request's path wins over it.
void TlsTestServer::respond(std::string raw) {
    std::lock_guard lock(mu_);
    response_ = std::move(raw);
}

void TlsTestServer::holdOpenAfterResponse(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
}

std::vector<std::string> TlsTestServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void TlsTestServer::on(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
}

std::vector<TlsRequest> TlsTestServer::received(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<TlsRequest> out;
    for (const TlsRequest& r : parsed_)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}

void TlsTestServer::serve() {
    // A client that hangs up mid-answer must not kill the test with SIGPIPE;
    // blocked here, the signal stays with this thread and is never acted on.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        // The short wait lets the loop look at stop_ again even when no client connects.
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Bounded waits: a client that stalls cannot stall the test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        handle(fd);
        ::close(fd);
    }
}

void TlsTestServer::handle(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        // The client refused the certificate, or spoke no TLS.
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    std::string received;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    char buf[16384];
    // At most 64 MiB and a bounded number of reads.
    for (int i = 0; i < 100000 && received.size() < (64u << 20); ++i) {
        // Checked before each read, since another SSL_read would block once the client has sent
        // everything. With headEnd at 100 and a content-length of 20, reading stops at 124 bytes;
        // without that field, at the end of the head.
        if (headEnd != std::string::npos && received.size() >= headEnd + 4 + want) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, size_t(n));
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            std::string head = received.substr(0, headEnd);
            for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
            // The leading line break keeps a field such as "x-content-length" from matching; the
            // 17 added below is the length of this search text, and strtoul skips the spaces after
            // it.
            size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        }
    }
    std::string response;
    bool hold;
    Answer answer;
    TlsRequest request = parseReceived(received);
    {
        // The request is recorded before anything is sent, so a client that has its response can
        // already find the request in received().
        std::lock_guard lock(mu_);
        requests_.push_back(received);
        parsed_.push_back(request);
        response = response_;
        hold = hold_;
        if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
    }
    // Called on a copy after mu_ is released, so an answer may itself call respond(), on() or
    // received(); under the lock that would deadlock.
    if (answer) response = answer(request);
    size_t sent = 0;
    while (sent < response.size()) {
        // SSL_write takes an int length, so large responses go out in pieces of at most 1 MiB.
        int n = SSL_write(ssl, response.data() + sent, int(std::min<size_t>(response.size() - sent, 1 << 20)));
        if (n <= 0) break;
        sent += size_t(n);
    }
    if (hold) {
        // Holds for at most 1200 × 50 ms, one minute, and no other connection is served meanwhile.
        for (int i = 0; i < 1200 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        // Sends the TLS close notice, by which the client can tell a complete answer from a cut
        // connection.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, so leftovers would otherwise show up in the
    // next connection.
    ERR_clear_error();
}

}  // namespace mk::test
