// Commit signatures: the payload and armor cut out of commit text, the lazy
// base64 reader, and SSH signatures made by the real git and ssh-keygen,
// checked against git's own verdict.
#include "signatures/signature.h"

#include <gtest/gtest.h>

#include "repo/git_repo.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::runCommand;
using test::TempDir;
using test::trimmed;

// The commit's signature as getCommitSignature gives it for `raw`.
CommitSignature signatureOf(const std::string& raw, std::pmr::memory_resource& mem) {
    git::Commit c(&mem);
    c.raw = raw;
    Status parsed = parseCommit(c);
    EXPECT_TRUE(parsed.ok()) << raw;
    Result<CommitSignature> r = getCommitSignature(c, mem);
    EXPECT_TRUE(r.ok());
    return r ? *r : CommitSignature{NoSignature{}};
}

const char* tagOf(const CommitSignature& s) {
    static const char* names[] = {"none", "unrecognized", "pgp", "ssh"};
    return names[s.index()];
}

TEST(SignedPayload, RemovesOnlyTheFirstHeaderBlock) {
    struct Case {
        const char* name;
        std::string raw, payload;
    };
    const std::vector<Case> cases = {
        {"typical", "tree t\ngpgsig -----BEGIN\n a\n -----END\n\nmsg\n", "tree t\n\nmsg\n"},
        {"header after the block stays", "tree t\ngpgsig x\n y\nauthor a\n\nm", "tree t\nauthor a\n\nm"},
        {"block to the end", "tree t\ngpgsig x\n y", "tree t\n"},
        {"a second gpgsig line stays", "tree t\ngpgsig x\n\ngpgsig in message\n", "tree t\n\ngpgsig in message\n"},
        {"no space after the name", "tree t\ngpgsigx y\n z\n\nm\n", "tree t\ngpgsigx y\n z\n\nm\n"},
        {"no header", "tree t\n\nm", "tree t\n\nm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signedPayload(c.raw), c.payload);
    }
}

TEST(ArmorBody, Forms) {
    const std::string pgpHead = "-----BEGIN PGP SIGNATURE-----\n \n ";
    const std::string pgpEnd = "\n -----END PGP SIGNATURE-----";
    const std::string sshHead = "-----BEGIN SSH SIGNATURE-----\n";
    const std::string sshEnd = "\n -----END SSH SIGNATURE-----";
    struct Case {
        const char* name;
        std::string value;
        SignatureKind kind;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"pgp: checksum line dropped", pgpHead + "AAAA\n BBBB\n =CCCC" + pgpEnd, SignatureKind::Pgp, "AAAA\n BBBB"},
        {"pgp: trailing space line accepted", pgpHead + "AAAA\n =CC" + pgpEnd + "\n ", SignatureKind::Pgp, "AAAA"},
        {"pgp: one line is read whole", pgpHead + "AAAA" + pgpEnd, SignatureKind::Pgp, "AAAA"},
        {"pgp: no body", "-----BEGIN PGP SIGNATURE-----\n \n -----END PGP SIGNATURE-----", SignatureKind::None, ""},
        {"pgp: armor header line", "-----BEGIN PGP SIGNATURE-----\n Version: x\n \n AAAA\n =CC" + pgpEnd,
         SignatureKind::None, ""},
        {"ssh", sshHead + " AAAA\n BBBB" + sshEnd, SignatureKind::Ssh, " AAAA\n BBBB"},
        {"ssh: trailing line after END", sshHead + " AAAA" + sshEnd + "\n ", SignatureKind::None, ""},
        {"ssh: END overlapping BEGIN", "-----BEGIN SSH SIGNATURE-----\n -----END SSH SIGNATURE-----",
         SignatureKind::None, ""},
        {"ssh: END right after BEGIN", sshHead.substr(0, sshHead.size() - 1) + sshEnd, SignatureKind::None, ""},
        {"neither", "hello", SignatureKind::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArmorBody a = findArmorBody(c.value);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST(Base64Reader, DecodesLazily) {
    Base64Reader r("SGVs\n bG8=*");
    std::array<uint8_t, 6> out{};
    ASSERT_TRUE(r.read(out).ok());
    // "=" reads as six zero bits, so the padding gives a sixth byte.
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("Hello\0", 6));
    // The "*" after the data is met only when read.
    Result<uint8_t> next = r.readByte();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), Error::InvalidCharacter);

    Base64Reader dry("QQ");
    EXPECT_EQ(*dry.readByte(), 'A');
    EXPECT_EQ(dry.readByte().error(), Error::EndOfStream);

    // A length the text cannot hold fails before anything is read.
    Base64Reader small("AAAAAAAA");
    EXPECT_EQ(small.maxRemaining(), 6u);
    std::vector<uint8_t> big(7);
    EXPECT_EQ(small.read(big).error(), Error::EndOfStream);
}

// Base64 of `bytes`, wrapped as the header keeps it.
std::string base64(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(a[(v >> k) & 63]);
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string sshString(std::string_view s) {
    std::string out;
    uint32_t n = uint32_t(s.size());
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    out += s;
    return out;
}

std::string commitWithSig(const std::string& armor) {
    std::string value;
    for (char c : armor) {
        value += c;
        if (c == '\n') value += ' ';
    }
    return "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\n"
           "gpgsig " +
           value + "\n\nmsg\n";
}

TEST(SshSignature, MalformedBlobsAreUnrecognized) {
    const std::string head = std::string("SSHSIG") + std::string("\0\0\0\1", 4);
    struct Case {
        const char* name;
        std::string blob;
    };
    const std::vector<Case> cases = {
        {"wrong magic", std::string("SSHSIX") + std::string("\0\0\0\1", 4)},
        {"wrong version", std::string("SSHSIG") + std::string("\0\0\0\2", 4)},
        {"cut in the key", head + std::string("\0\0\0\x10", 4) + "abc"},
        {"a length of 4 GiB less one", head + std::string("\xff\xff\xff\xff", 4) + std::string(64, 'k')},
        {"namespace file",
         head + sshString("k") + sshString("file") + sshString("") + sshString("sha512") + sshString("s")},
        {"cut in the signature",
         head + sshString("k") + sshString("git") + sshString("") + sshString("sha512") + std::string("\0\0\1\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::pmr::monotonic_buffer_resource mem;
        std::string armor = "-----BEGIN SSH SIGNATURE-----\n" + base64(c.blob) + "\n-----END SSH SIGNATURE-----";
        EXPECT_STREQ(tagOf(signatureOf(commitWithSig(armor), mem)), "unrecognized");
    }
    std::pmr::monotonic_buffer_resource mem;
    std::string star = "-----BEGIN SSH SIGNATURE-----\nU1NI*0lH\n-----END SSH SIGNATURE-----";
    EXPECT_STREQ(tagOf(signatureOf(commitWithSig(star), mem)), "unrecognized");
    // Well-formed fields with an unknown key type: a signature, not judged.
    std::string odd = head + sshString(sshString("ssh-dss")) + sshString("git") + sshString("") +
                      sshString("sha512") + sshString(sshString("ssh-dss") + sshString("x")) + "trailing";
    CommitSignature s = signatureOf(
        commitWithSig("-----BEGIN SSH SIGNATURE-----\n" + base64(odd) + "\n-----END SSH SIGNATURE-----"), mem);
    ASSERT_STREQ(tagOf(s), "ssh");
    EXPECT_FALSE(std::get<SshSignature>(s).valid.has_value());
    EXPECT_EQ(std::get<SshSignature>(s).hash_algorithm, "sha512");
}

TEST(SshSignature, UnsignedCommitHasNone) {
    std::pmr::monotonic_buffer_resource mem;
    EXPECT_STREQ(tagOf(signatureOf("tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\n"
                                   "committer A <a@b> 1 +0000\n\nmsg\n",
                                   mem)),
                 "none");
}

// Commits signed by git with ssh-keygen keys of every kind the server reads.
class SshSigned : public ::testing::Test {
  protected:
    TempDir dir;
    FixtureRepo repo = FixtureRepo::init(dir.sub("repo"));

    std::string makeKey(const std::string& name, const std::vector<std::string>& type) {
        std::string path = dir.sub(name);
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "ada@example.org", "-f", path};
        argv.insert(argv.end(), type.begin(), type.end());
        runCommand(argv);
        std::string pub = trimmed(test::readFile(path + ".pub"));
        std::string allowed = test::readFile(dir.sub("allowed")) + "ada@example.org " + pub + "\n";
        test::writeFile(dir.sub("allowed"), allowed);
        return path;
    }

    std::string signedCommit(const std::string& key, const std::string& message) {
        auto env = FixtureRepo::gitEnv();
        runCommand({"git", "-C", repo.path(), "-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "commit", "-q",
                    "--allow-empty", "-S", "-m", message},
                   "", env);
        return repo.head();
    }

    bool gitVerifies(const std::string& id) {
        return repo.gitResult({"-c", "gpg.ssh.allowedSignersFile=" + dir.sub("allowed"), "verify-commit", id})
                   .status == 0;
    }

    std::string raw(const std::string& id) { return repo.git({"cat-file", "commit", id}); }

    // The commit with one byte of its message changed, written as a new
    // object.
    std::string tampered(const std::string& id) {
        std::string text = raw(id);
        size_t at = text.rfind("message");
        EXPECT_NE(at, std::string::npos);
        text[at] = 'M';
        test::writeFile(dir.sub("tampered"), text);
        return trimmed(repo.git({"hash-object", "-t", "commit", "-w", dir.sub("tampered")}));
    }
};

TEST_F(SshSigned, KeysOfEveryKindVerifyAndATamperedCopyDoesNot) {
    test::writeFile(dir.sub("allowed"), "");
    struct Case {
        const char* name;
        std::vector<std::string> type;
        std::optional<bool> valid, tamperedValid;
    };
    const std::vector<Case> cases = {
        {"ed25519", {"-t", "ed25519"}, true, false},
        {"rsa 3072", {"-t", "rsa", "-b", "3072"}, true, false},
        {"rsa 4096", {"-t", "rsa", "-b", "4096"}, true, false},
        {"ecdsa p-256", {"-t", "ecdsa", "-b", "256"}, true, false},
        {"ecdsa p-384", {"-t", "ecdsa", "-b", "384"}, true, false},
        // Only 3072- and 4096-bit moduli are judged.
        {"rsa 2048", {"-t", "rsa", "-b", "2048"}, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = makeKey("key" + std::to_string(n++), c.type);
        std::string id = signedCommit(key, std::string("message ") + c.name);
        std::string bad = tampered(id);
        EXPECT_TRUE(gitVerifies(id));
        EXPECT_FALSE(gitVerifies(bad));

        std::pmr::monotonic_buffer_resource mem;
        CommitSignature good = signatureOf(raw(id), mem);
        ASSERT_STREQ(tagOf(good), "ssh");
        const SshSignature& s = std::get<SshSignature>(good);
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.hash_algorithm, "sha512");
        // The key blob is the one the .pub file carries.
        std::string pub = trimmed(test::readFile(key + ".pub"));
        std::string b64 = pub.substr(pub.find(' ') + 1);
        b64 = b64.substr(0, b64.find(' '));
        EXPECT_EQ(base64(s.publickey), b64);

        CommitSignature changed = signatureOf(raw(bad), mem);
        ASSERT_STREQ(tagOf(changed), "ssh");
        EXPECT_EQ(std::get<SshSignature>(changed).valid, c.tamperedValid);
    }
}

TEST_F(SshSigned, AFileNamespaceSignatureIsUnrecognized) {
    test::writeFile(dir.sub("allowed"), "");
    std::string key = makeKey("key", {"-t", "ed25519"});
    test::writeFile(dir.sub("payload"), "data");
    runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f", key, dir.sub("payload")});
    std::string armor = trimmed(test::readFile(dir.sub("payload.sig")));
    std::pmr::monotonic_buffer_resource mem;
    EXPECT_STREQ(tagOf(signatureOf(commitWithSig(armor), mem)), "unrecognized");
    // The same kind of signature in the git namespace is read as SSH.
    test::writeFile(dir.sub("payload2"), "data");
    runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "git", "-f", key, dir.sub("payload2")});
    armor = trimmed(test::readFile(dir.sub("payload2.sig")));
    CommitSignature s = signatureOf(commitWithSig(armor), mem);
    ASSERT_STREQ(tagOf(s), "ssh");
    // It signed another payload than this commit's.
    EXPECT_EQ(std::get<SshSignature>(s).valid, false);
}

}  // namespace
}  // namespace mk

namespace mk {
namespace {

// A key made by gpg in a home of its own, and commits git signs with it.
class PgpSigned : public ::testing::Test {
  protected:
    TempDir dir;
    FixtureRepo repo = FixtureRepo::init(dir.sub("repo"));
    std::string home = dir.sub("gnupg");

    std::map<std::string, std::string> env() {
        auto e = FixtureRepo::gitEnv();
        e["GNUPGHOME"] = home;
        return e;
    }
    std::string gpg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"gpg", "--batch", "--no-tty", "--quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, "", env()).out;
    }
    void SetUp() override {
        runCommand({"mkdir", "-m", "700", home});
        gpg({"--passphrase", "", "--quick-gen-key", "Ada <ada@example.org>", "rsa4096", "sign", "never"});
    }
    void TearDown() override { runCommand({"gpgconf", "--kill", "gpg-agent"}, "", env(), false); }

    // The key's fields of `gpg --with-colons`: field 5 of "pub" is the long
    // key id.
    std::string longKeyId() {
        std::string out = gpg({"--with-colons", "--list-keys"});
        size_t at = out.find("pub:");
        std::vector<std::string> fields;
        std::string line = out.substr(at, out.find('\n', at) - at);
        size_t start = 0;
        for (size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || line[i] == ':') {
                fields.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        return fields.at(4);
    }
    std::string signedCommit(const std::string& message) {
        runCommand({"git", "-C", repo.path(), "-c", "user.signingkey=" + longKeyId(), "commit", "-q", "--allow-empty",
                    "-S", "-m", message},
                   "", env());
        return repo.head();
    }
    // The key's public-key packet, rewritten from gpg's old header to the
    // new one.
    std::string newFormatKeyPacket() {
        std::string bin = runCommand({"gpg", "--batch", "--export", longKeyId()}, "", env()).out;
        EXPECT_EQ(uint8_t(bin.at(0)), 0x99);  // old format, tag 6, two-byte length
        size_t length = (uint8_t(bin[1]) << 8) | uint8_t(bin[2]);
        std::string out = "\xC6";
        out += char(((length - 192) >> 8) + 192);
        out += char((length - 192) & 0xff);
        out += bin.substr(3, length);
        return out;
    }
};

TEST_F(PgpSigned, GnupgCommitReadsAndVerifiesWithTheKeyInTheTable) {
    std::string id = signedCommit("message one");
    std::string raw = repo.git({"cat-file", "commit", id});
    std::pmr::monotonic_buffer_resource mem;
    CommitSignature s = signatureOf(raw, mem);
    ASSERT_STREQ(tagOf(s), "pgp");
    const PgpSignature& p = std::get<PgpSignature>(s);
    EXPECT_EQ(p.keyid, longKeyId());
    EXPECT_FALSE(p.pubkey.has_value());
    EXPECT_FALSE(p.valid.has_value());
    // A 4096-bit signature integer: 512 bytes, or fewer when its top bytes are zero.
    EXPECT_LE(p.material.size(), 512u);
    EXPECT_GE(p.material.size(), 500u);

    // The prefix as gpg's packet listing prints it.
    std::string armor;
    {
        git::Commit c(&mem);
        c.raw = raw;
        ASSERT_TRUE(parseCommit(c).ok());
        for (char ch : c.gpgsig)
            if (!(ch == ' ' && !armor.empty() && armor.back() == '\n')) armor += ch;
    }
    test::writeFile(dir.sub("sig.asc"), armor + "\n");
    std::string packets = runCommand({"gpg", "--batch", "--list-packets", dir.sub("sig.asc")}, "", env()).out;
    size_t at = packets.find("begin of digest ");
    ASSERT_NE(at, std::string::npos) << packets;
    std::string digits = packets.substr(at + 16, 5);
    EXPECT_EQ(p.signed_hash_value_prefix, digits.substr(0, 2) + digits.substr(3, 2));

    std::string packet = newFormatKeyPacket();
    EXPECT_EQ(packet.size(), 528u);
    std::string keyid = longKeyId();
    const TrustedPgpKey table[] = {{keyid, packet}};
    setTrustedPgpKeysForTest(table);
    CommitSignature good = signatureOf(raw, mem);
    ASSERT_STREQ(tagOf(good), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(good).valid, true);
    ASSERT_TRUE(std::get<PgpSignature>(good).pubkey.has_value());
    EXPECT_EQ(std::get<PgpSignature>(good).pubkey->n.size(), 512u);

    // The JSON object, members in their order; the material's bytes are
    // written as escapes that decode to the signature integer.
    StringWriter w;
    ASSERT_TRUE(writeJsonPgpSignature(w, std::get<PgpSignature>(good)).ok());
    std::string escaped;
    for (char ch : std::get<PgpSignature>(good).material) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u00%02x", uint8_t(ch));
        escaped += buf;
    }
    std::string json = w.out;
    std::string head = "{\"packet_length\":" + std::to_string(std::get<PgpSignature>(good).packet_length) +
                       ",\"version\":4,\"type_id\":\"binary\",\"material\":{\"rsa_encrypt_or_sign\":\"" + escaped +
                       "\"},\"hash_algorithm\":";
    EXPECT_EQ(json.substr(0, head.size()), head);
    EXPECT_NE(json.find(",\"keyid\":\"" + keyid + "\",\"creation_time\":\""), std::string::npos);
    EXPECT_NE(json.find(",\"pubkey\":{\"version\":4,\"creation_time\":"), std::string::npos);
    EXPECT_NE(json.find(",\"days_valid\":0,\"material\":{\"rsa_encrypt_or_sign\":{\"n\":\""), std::string::npos);
    EXPECT_TRUE(json.ends_with("\"}}},\"valid\":true}")) << json.substr(json.size() - 60);

    std::string changed = raw;
    changed[changed.rfind("one")] = 'O';
    CommitSignature bad = signatureOf(changed, mem);
    ASSERT_STREQ(tagOf(bad), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(bad).valid, false);
    setTrustedPgpKeysForTest({});
}

}  // namespace
}  // namespace mk
