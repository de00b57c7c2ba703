// The PostgreSQL handshake, end to end: against a real PostgreSQL 15 started
// here, and against a loopback stand-in that can misbehave in ways a real
// server does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testlib/testlib.h"

namespace mk {
namespace {

using test::TempDir;

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

struct Dirs {
    TempDir temp;
    std::vector<std::string> args(const std::string& url) const {
        return {"--datadir", temp.sub("data"), "--mirrordir", temp.sub("m"), "--owneddir", temp.sub("o"),
                "--database-type", "postgresql", "--database-url", url};
    }
};

test::ExitResult runAgainst(const std::string& url) {
    Dirs dirs;
    return test::runServerToExit(dirs.args(url), {}, std::chrono::seconds(60));
}

// --- a real server

class RealPostgres : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::access((kPgBin + "initdb").c_str(), X_OK) != 0 || ::getpwnam("postgres") == nullptr)
            return;
        temp_ = new TempDir();
        passwd* pw = ::getpwnam("postgres");
        ::chmod(temp_->path().c_str(), 0755);
        std::string root = temp_->sub("pg");
        ::mkdir(root.c_str(), 0700);
        ::chown(root.c_str(), pw->pw_uid, pw->pw_gid);
        std::string pwfile = root + "/pw";
        test::writeFile(pwfile, "s3cret-Pass\n");
        ::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid);
        auto init = test::runCommand({"runuser", "-u", "postgres", "--", kPgBin + "initdb", "-D", root + "/data",
                                      "-U", "postgres", "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8",
                                      "--no-sync", "--no-instructions"},
                                     "/", {}, false);
        if (init.status != 0) {
            setupError_ = "initdb failed: " + init.err;
            return;
        }
        port_ = test::freePort();
        std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + root +
                           " -c fsync=off";
        auto start = test::runCommand({"runuser", "-u", "postgres", "--", kPgBin + "pg_ctl", "-D", root + "/data",
                                       "-l", root + "/log", "-o", opts, "-w", "-t", "60", "start"},
                                      "/", {}, false);
        if (start.status != 0) {
            setupError_ = "pg_ctl start failed: " + start.err + test::readFile(root + "/log");
            return;
        }
        started_ = true;
    }

    static void TearDownTestSuite() {
        if (started_) {
            test::runCommand({"runuser", "-u", "postgres", "--", kPgBin + "pg_ctl", "-D", temp_->sub("pg") + "/data",
                              "-m", "immediate", "-w", "-t", "60", "stop"},
                             "/", {}, false);
        }
        delete temp_;
        temp_ = nullptr;
        started_ = false;
    }

    void SetUp() override {
        if (temp_ == nullptr) GTEST_SKIP() << "needs root and PostgreSQL 15 binaries";
        ASSERT_TRUE(started_) << setupError_;
    }

    static std::string url(const std::string& password) {
        return "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port_) + "/postgres";
    }

    static inline TempDir* temp_ = nullptr;
    static inline uint16_t port_ = 0;
    static inline bool started_ = false;
    static inline std::string setupError_;
};

TEST_F(RealPostgres, GoodPasswordAuthenticatesThenStopsAtTheFirstStatement) {
    auto r = runAgainst(url("s3cret-Pass"));
    EXPECT_NE(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("info(trell): connecting to postgresql @ postgresql://127.0.0.1/postgres\n"),
              std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("s3cret"), std::string::npos);
    EXPECT_NE(r.log.find("TODO"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("error: "), std::string::npos) << r.log;
}

TEST_F(RealPostgres, WrongPasswordLogsTheServersFields) {
    auto r = runAgainst(url("wrong"));
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("error: S: FATAL\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("error: C: 28P01\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("error: M: password authentication failed for user \"postgres\"\n"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("TODO"), std::string::npos) << r.log;
}

// --- a stand-in server

std::string b64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unb64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hash(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

struct StubConfig {
    std::string mechanisms = std::string("SCRAM-SHA-256") + '\0';
    uint32_t iterations = 4096;
    bool wrongNonce = false;
    bool badSignature = false;
    bool errorAtStartup = false;
    // Sent in place of the mechanism list (empty: just hang up).
    std::optional<std::string> rawReply;
};

// Serves one connection on 127.0.0.1 with the server side of SCRAM, for the
// password "secret", and records what the client did.
class StubPostgres {
  public:
    explicit StubPostgres(StubConfig cfg) : cfg_(std::move(cfg)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StubPostgres() {
        join();
        ::close(listen_);
    }
    // Waits until the one conversation is over; its records are then final.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "postgresql://alice:secret@127.0.0.1:" + std::to_string(port_) + "/app"; }

    std::string startupUser, startupDatabase, mechanismChosen;
    std::atomic<bool> proofOk{false};
    std::atomic<bool> clientFinalSent{false};
    std::atomic<int> bytesAfterOk{-1};

  private:
    bool readAll(int fd, void* dst, size_t n) {
        auto* p = static_cast<char*>(dst);
        while (n > 0) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool readU32(int fd, uint32_t& v) {
        if (!readAll(fd, &v, 4)) return false;
        v = ntohl(v);
        return true;
    }
    void send(int fd, char type, const std::string& body) {
        std::string msg(1, type);
        uint32_t len = htonl(static_cast<uint32_t>(body.size() + 4));
        msg.append(reinterpret_cast<char*>(&len), 4);
        msg += body;
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    }
    void sendAuth(int fd, uint32_t code, const std::string& rest) {
        uint32_t c = htonl(code);
        send(fd, 'R', std::string(reinterpret_cast<char*>(&c), 4) + rest);
    }
    // One frontend "p" message's payload.
    bool readP(int fd, std::string& body) {
        char type;
        uint32_t len;
        if (!readAll(fd, &type, 1) || type != 'p' || !readU32(fd, len) || len < 4 || len > 65536) return false;
        body.resize(len - 4);
        return readAll(fd, body.data(), body.size());
    }

    void serve() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        converse(fd);
        ::close(fd);
    }

    void converse(int fd) {
        uint32_t len;
        if (!readU32(fd, len) || len < 8 || len > 4096) return;
        std::string startup(len - 4, '\0');
        if (!readAll(fd, startup.data(), startup.size())) return;
        // version, then "user" NUL name NUL "database" NUL db NUL NUL
        const char* s = startup.data() + 4;
        startupUser = s + 5;
        startupDatabase = s + 5 + startupUser.size() + 1 + 9;
        if (cfg_.errorAtStartup) {
            send(fd, 'E', std::string("SFATAL\0C3D000\0Mdatabase \"app\" does not exist\0\0", 47));
            return;
        }
        if (cfg_.rawReply) {
            ::send(fd, cfg_.rawReply->data(), cfg_.rawReply->size(), MSG_NOSIGNAL);
            return;
        }
        sendAuth(fd, 10, cfg_.mechanisms + '\0');

        std::string initial;
        if (!readP(fd, initial)) return;
        mechanismChosen = initial.c_str();
        const EVP_MD* md = mechanismChosen == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256();
        std::string clientFirst = initial.substr(mechanismChosen.size() + 1 + 4);
        std::string bare = clientFirst.substr(3);
        std::string clientNonce = bare.substr(bare.find(",r=") + 3);
        std::string serverNonce = (cfg_.wrongNonce ? std::string("someone-else") : clientNonce) + "Srv9";
        std::string salt = "pepper-and-salt!";
        std::string serverFirst =
            "r=" + serverNonce + ",s=" + b64(salt) + ",i=" + std::to_string(cfg_.iterations);
        sendAuth(fd, 11, serverFirst);

        std::string clientFinal;
        if (!readP(fd, clientFinal)) return;
        clientFinalSent = true;
        size_t p = clientFinal.find(",p=");
        std::string withoutProof = clientFinal.substr(0, p);
        std::string proof = unb64(clientFinal.substr(p + 3));
        size_t keyLen = static_cast<size_t>(EVP_MD_get_size(md));
        std::string salted(keyLen, '\0');
        PKCS5_PBKDF2_HMAC("secret", 6, reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(cfg_.iterations), md,
                          static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(salted.data()));
        std::string storedKey = hash(md, hmac(md, salted, "Client Key"));
        std::string authMessage = bare + "," + serverFirst + "," + withoutProof;
        std::string signature = hmac(md, storedKey, authMessage);
        if (proof.size() == keyLen) {
            std::string clientKey(keyLen, '\0');
            for (size_t i = 0; i < keyLen; ++i) clientKey[i] = static_cast<char>(proof[i] ^ signature[i]);
            proofOk = hash(md, clientKey) == storedKey;
        }
        std::string serverSig = hmac(md, hmac(md, salted, "Server Key"), authMessage);
        if (cfg_.badSignature) serverSig[0] = static_cast<char>(serverSig[0] ^ 1);
        sendAuth(fd, 12, "v=" + b64(serverSig));
        sendAuth(fd, 0, "");
        // Whatever the client sends now would be a second exchange.
        int extra = 0;
        char buf[256];
        for (;;) {
            ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            extra += static_cast<int>(k);
        }
        bytesAfterOk = extra;
    }

    StubConfig cfg_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(StubPostgres, CompletesScramAndStopsTheWalkAfterSuccess) {
    struct Case {
        const char* what;
        std::string mechanisms;
        uint32_t iterations;
        const char* chosen;
    } cases[] = {
        {"channel binding listed first is skipped",
         std::string("SCRAM-SHA-256-PLUS") + '\0' + "SCRAM-SHA-256" + '\0' + "SCRAM-SHA-1" + '\0', 4096,
         "SCRAM-SHA-256"},
        {"SCRAM-SHA-1 works the same way", std::string("SCRAM-SHA-1") + '\0', 5000, "SCRAM-SHA-1"},
    };
    for (auto& c : cases) {
        StubConfig cfg;
        cfg.mechanisms = c.mechanisms;
        cfg.iterations = c.iterations;
        StubPostgres stub(cfg);
        auto r = runAgainst(stub.url());
        stub.join();
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.log.find("TODO"), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find("error: "), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(stub.startupUser, "alice") << c.what;
        EXPECT_EQ(stub.startupDatabase, "app") << c.what;
        EXPECT_EQ(stub.mechanismChosen, c.chosen) << c.what;
        EXPECT_TRUE(stub.proofOk) << c.what;
        EXPECT_EQ(stub.bytesAfterOk, 0) << c.what;
    }
}

TEST(StubPostgres, HostileServersAreRefused) {
    // `proves`: the client got as far as sending its proof. Parameters it
    // refuses are refused before the key is derived from them, so no proof
    // goes out: a count past the cap costs no PBKDF2 work.
    struct Case {
        const char* what;
        StubConfig cfg;
        const char* error;
        bool proves = false;
    } cases[] = {
        {"iteration count below 4096", {.iterations = 4095}, "error: WeakParameters\n"},
        {"iteration count past the cap", {.iterations = 20000000}, "error: Overflow\n"},
        {"wrong server signature", {.badSignature = true}, "error: InvalidServerSignature\n", true},
        {"nonce not extending ours", {.wrongNonce = true}, "error: InvalidServerNonce\n"},
        {"no mechanism we speak", {.mechanisms = std::string("SCRAM-SHA-256-PLUS") + '\0'},
         "error: UnsupportedAuthMechanism\n"},
        {"error instead of a mechanism list", {.errorAtStartup = true}, "error: M: database \"app\" does not exist\n"},
        {"MD5 instead of SASL", {.rawReply = std::string("R\0\0\0\x0c\0\0\0\x05salt", 13)},
         "error: UnexpectedPgMessage\n"},
        {"absurd message length", {.rawReply = std::string("R\xff\xff\xff\xf0\0\0\0\x0a", 9)},
         "error: UnexpectedPgMessage\n"},
        {"not a backend message type", {.rawReply = std::string("x\0\0\0\x08\0\0\0\x0a", 9)},
         "error: UnexpectedPgMessage\n"},
        {"hang-up after the start-up message", {.rawReply = std::string()}, "error: EndOfStream\n"},
    };
    for (auto& c : cases) {
        StubPostgres stub(c.cfg);
        auto r = runAgainst(stub.url());
        stub.join();
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.error), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find("TODO"), std::string::npos) << c.what;
        EXPECT_EQ(stub.clientFinalSent.load(), c.proves) << c.what;
    }
}

TEST(StubPostgres, UrlWithoutDatabaseIsAnError) {
    Dirs dirs;
    auto r = test::runServerToExit(dirs.args("postgresql://u:p@127.0.0.1:1"), {});
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_NE(r.log.find("error: --database-url: InvalidURL"), std::string::npos) << r.log;
    auto refused = test::runServerToExit(dirs.args("postgresql://u:p@127.0.0.1:" + std::to_string(test::freePort()) + "/db"), {});
    EXPECT_EQ(refused.status, 1) << refused.log;
    EXPECT_NE(refused.log.find("error: ECONNREFUSED\n"), std::string::npos) << refused.log;
}

}  // namespace
}  // namespace mk
