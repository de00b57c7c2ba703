#include "storage/postgres.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"
#include "support/uri.h"

namespace mk {

namespace {

// Backend messages during authentication are a few hundred bytes; an error
// report may be longer. Anything past this is not a server worth trusting.
constexpr uint32_t kMaxMessageBody = 1 << 20;

// Fixed limits of the SCRAM attributes we keep.
constexpr size_t kMaxServerNonce = 128;
constexpr size_t kMaxSaltText = 128;
constexpr size_t kMaxIterationDigits = 16;

// --- base64 (standard alphabet, "=" padding), private to the handshake.

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const uint8_t* data, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += kB64[v >> 18];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += kB64[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = uint32_t{data[i]} << 16;
        out += kB64[v >> 18];
        out += kB64[v >> 12 & 63];
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        out += kB64[v >> 18];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += '=';
    }
    return out;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error::InvalidPadding;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || k < 2) return Error::InvalidPadding;
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0) return Error::InvalidPadding;
            int d = b64Value(c);
            if (d < 0) return Error::InvalidCharacter;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// --- buffered socket I/O

class PgIo {
  public:
    explicit PgIo(int fd) : fd_(fd) {}

    void put(std::string_view bytes) { out_.append(bytes); }
    void putU8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void putU32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
        out_.append(reinterpret_cast<const char*>(b), 4);
    }
    void putCString(std::string_view s) {
        out_.append(s);
        out_.push_back('\0');
    }

    Status flush() {
        size_t sent = 0;
        while (sent < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ioError();
            }
            sent += static_cast<size_t>(n);
        }
        out_.clear();
        return {};
    }

    Status readExact(uint8_t* dst, size_t n) {
        while (n > 0) {
            if (pos_ == len_) TRY(fill());
            size_t k = std::min(n, len_ - pos_);
            std::memcpy(dst, buf_ + pos_, k);
            pos_ += k;
            dst += k;
            n -= k;
        }
        return {};
    }

    Result<uint32_t> readU32() {
        uint8_t b[4];
        TRY(readExact(b, 4));
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }

    // Exactly n bytes into a new buffer.
    Result<std::string> readBody(size_t n) {
        std::string body(n, '\0');
        TRY(readExact(reinterpret_cast<uint8_t*>(body.data()), n));
        return body;
    }

  private:
    static Error ioError() { return errno == EAGAIN ? Error::E_ETIMEDOUT : lastErrno(); }

    Status fill() {
        for (;;) {
            ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ioError();
            if (n == 0) return Error::EndOfStream;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return {};
        }
    }

    int fd_;
    std::string out_;
    uint8_t buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

bool isBackendMessageType(uint8_t t) {
    static constexpr std::string_view kTypes = "123ACDEGHIKNRSTVWZcdnstv";
    return kTypes.find(static_cast<char>(t)) != std::string_view::npos;
}

// The server said no: every field goes to the log, then the process ends,
// as for every other ErrorResponse during the handshake.
[[noreturn]] void reportErrorResponse(std::string_view body) {
    size_t i = 0;
    while (i < body.size() && body[i] != '\0') {
        char type = body[i++];
        size_t end = body.find('\0', i);
        if (end == std::string_view::npos) end = body.size();
        std::string_view text = body.substr(i, end - i);
        if (!text.empty()) log::error(std::string_view(&type, 1), ": ", text);
        i = end + 1;
    }
    std::exit(1);
}

struct AuthMessage {
    uint32_t code = 0;
    uint32_t length = 0;
    std::string body;  // after the code
};

// Reads one backend message that must be an authentication request; an
// ErrorResponse ends the process.
Result<AuthMessage> readAuth(PgIo& io) {
    uint8_t type;
    TRY(io.readExact(&type, 1));
    if (!isBackendMessageType(type)) return Error::UnexpectedPgMessage;
    uint32_t length = TRY(io.readU32());
    if (length < 4 || length - 4 > kMaxMessageBody) return Error::UnexpectedPgMessage;
    if (type == 'E') reportErrorResponse(TRY(io.readBody(length - 4)));
    if (type != 'R' || length < 8) return Error::UnexpectedPgMessage;
    AuthMessage m;
    m.length = length;
    m.code = TRY(io.readU32());
    m.body = TRY(io.readBody(length - 8));
    return m;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &n) == nullptr)
        panic("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) panic("digest failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

// RFC 5802 saslname: "=" and "," are escaped.
std::string saslName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '=') out += "=3D";
        else if (c == ',') out += "=2C";
        else out += c;
    }
    return out;
}

struct ServerFirst {
    std::string_view nonce, salt, iterations;
};

ServerFirst splitServerFirst(std::string_view msg) {
    ServerFirst f;
    while (!msg.empty()) {
        size_t comma = msg.find(',');
        std::string_view attr = msg.substr(0, comma);
        msg = comma == std::string_view::npos ? std::string_view() : msg.substr(comma + 1);
        if (attr.starts_with("r=")) f.nonce = attr.substr(2);
        else if (attr.starts_with("s=")) f.salt = attr.substr(2);
        else if (attr.starts_with("i=")) f.iterations = attr.substr(2);
    }
    return f;
}

// One SCRAM exchange; returns once the server has sent AuthenticationOk.
Status scramExchange(PgIo& io, std::string_view mechanism, const EVP_MD* md, std::string_view user,
                     std::string_view password, std::string_view clientNonce) {
    std::string firstBare = strCat("n=", saslName(user), ",r=", clientNonce);
    std::string clientFirst = strCat("n,,", firstBare);
    io.putU8('p');
    io.putU32(static_cast<uint32_t>(4 + mechanism.size() + 1 + 4 + clientFirst.size()));
    io.putCString(mechanism);
    io.putU32(static_cast<uint32_t>(clientFirst.size()));
    io.put(clientFirst);
    TRY(io.flush());

    AuthMessage cont = TRY(readAuth(io));
    if (cont.code != 11) return Error::UnexpectedPgMessage;
    ServerFirst sf = splitServerFirst(cont.body);
    if (sf.nonce.size() > kMaxServerNonce || sf.salt.size() > kMaxSaltText ||
        sf.iterations.size() > kMaxIterationDigits)
        return Error::NoSpaceLeft;
    // The server's nonce extends ours; anything else is a replay or a
    // different conversation.
    if (!sf.nonce.starts_with(clientNonce)) return Error::InvalidServerNonce;
    std::vector<uint8_t> salt = TRY(base64Decode(sf.salt));
    uint32_t iterations = TRY(parseDigitsRadix(sf.iterations, 10));
    if (iterations < 4096) return Error::WeakParameters;
    if (iterations > kMaxScramIterations) return Error::Overflow;

    const size_t keyLen = static_cast<size_t>(EVP_MD_get_size(md));
    std::string salted(keyLen, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md, static_cast<int>(keyLen),
                          reinterpret_cast<unsigned char*>(salted.data())) != 1)
        panic("PBKDF2 failed");
    std::string clientKey = hmac(md, salted, "Client Key");
    std::string storedKey = digest(md, clientKey);
    std::string serverKey = hmac(md, salted, "Server Key");
    std::string withoutProof = strCat("c=biws,r=", sf.nonce);
    std::string authMessage =
        strCat(firstBare, ",r=", sf.nonce, ",s=", sf.salt, ",i=", sf.iterations, ",", withoutProof);
    std::string clientSignature = hmac(md, storedKey, authMessage);
    std::string proof(keyLen, '\0');
    for (size_t i = 0; i < keyLen; ++i) proof[i] = static_cast<char>(clientKey[i] ^ clientSignature[i]);
    std::string clientFinal =
        strCat(withoutProof, ",p=", base64Encode(reinterpret_cast<const uint8_t*>(proof.data()), proof.size()));
    io.putU8('p');
    io.putU32(static_cast<uint32_t>(4 + clientFinal.size()));
    io.put(clientFinal);
    TRY(io.flush());

    AuthMessage fin = TRY(readAuth(io));
    if (fin.code != 12) return Error::UnexpectedPgMessage;
    // The server proves it holds the password's keys too; without this a
    // stand-in server could accept anything.
    std::string_view verifier = fin.body;
    if (size_t comma = verifier.find(','); comma != std::string_view::npos) verifier = verifier.substr(0, comma);
    if (!verifier.starts_with("v=")) return Error::InvalidServerSignature;
    auto sig = base64Decode(verifier.substr(2));
    std::string expected = hmac(md, serverKey, authMessage);
    if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return Error::InvalidServerSignature;

    AuthMessage ok = TRY(readAuth(io));
    if (ok.code != 0 || ok.length != 8) return Error::UnexpectedPgMessage;
    return {};
}

Result<FileDesc> connectTcp(std::string_view host, uint16_t port) {
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addrLen = sizeof *v4;
    } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addrLen = sizeof *v6;
    } else {
        addrinfo hints{};
        addrinfo* found = nullptr;
        std::string service = std::to_string(port);
        int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) {
            log::errorIn("trell", "cannot resolve '", h, "': ", gai_strerror(rc));
            return Error::UnknownHostName;
        }
        if (found->ai_family != AF_INET && found->ai_family != AF_INET6) panic("TODO");
        std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
        addrLen = found->ai_addrlen;
        ::freeaddrinfo(found);
    }
    FileDesc fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return lastErrno();
    // A server that stops answering must not hold start-up (or a worker)
    // for ever.
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        if (errno != EINTR) return lastErrno();
    }
    return fd;
}

}  // namespace

Status checkPostgresUrl(std::string_view urlText) {
    Uri url = TRY(parseUri(urlText));
    if (!url.host || url.host->empty() || url.path.size() < 2 || url.path.front() != '/') return Error::InvalidURL;
    return {};
}

Result<PgConnection> connectPostgres(std::string_view urlText) {
    Uri url = TRY(parseUri(urlText));
    std::string_view host = url.host.value_or("");
    log::infoIn("trell", "connecting to postgresql @ postgresql://", host, url.path);
    if (host.empty() || url.path.size() < 2 || url.path.front() != '/') {
        log::errorIn("trell", "database-url needs a host and a database name");
        return Error::InvalidURL;
    }
    std::string_view user = url.user.value_or("");
    std::string_view password = url.password.value_or("");
    std::string_view database = url.path.substr(1);
    // The protocol's usual port when the URL names none.
    FileDesc fd = TRY(connectTcp(host, url.port.value_or(5432)));

    uint8_t nonceBytes[18];
    if (::getrandom(nonceBytes, sizeof nonceBytes, 0) != sizeof nonceBytes) return Error::NoRandomBytes;
    std::string clientNonce = base64Encode(nonceBytes, sizeof nonceBytes);

    PgIo io(fd.get());
    io.putU32(static_cast<uint32_t>(25 + user.size() + database.size()));
    io.putU32(196608);
    io.putCString("user");
    io.putCString(user);
    io.putCString("database");
    io.putCString(database);
    io.putU8(0);
    TRY(io.flush());

    AuthMessage sasl = TRY(readAuth(io));
    if (sasl.code != 10) return Error::UnexpectedPgMessage;
    std::string_view names = sasl.body;
    while (!names.empty()) {
        size_t nul = names.find('\0');
        std::string_view name = names.substr(0, nul);
        names = nul == std::string_view::npos ? std::string_view() : names.substr(nul + 1);
        if (name.empty()) break;
        const EVP_MD* md = nullptr;
        if (name == "SCRAM-SHA-256") md = EVP_sha256();
        else if (name == "SCRAM-SHA-1") md = EVP_sha1();
        else continue;
        TRY(scramExchange(io, name, md, user, password, clientNonce));
        // Authenticated: what the server sends next (parameters, key data,
        // ready for query) stays unread in the socket.
        PgConnection conn;
        conn.socket = std::move(fd);
        return conn;
    }
    return Error::UnsupportedAuthMechanism;
}

}  // namespace mk
