// Commit signatures: the payload and armor cut out of commit text, the lazy
// base64 reader, and SSH signatures made by the real git and ssh-keygen,
// checked against git's own verdict.
#include "signatures/signature.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "repo/git_repo.h"
#include "signatures/sshsig_testing.h"
#include "support/encode.h"
#include "testlib/fixture_cache.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::FixtureRepo;
using test::runCommand;
using test::TempDir;
using test::trimmed;

// The commit's signature as getCommitSignature gives it for `raw`.
CommitSignature signatureOf(const std::string& raw, std::pmr::memory_resource& mem) {
    // `mem` backs both the commit and the reading of its signature, so callers declare it ahead of
    // the result and keep it until they have looked at that result.
    git::Commit c(&mem);
    c.raw = raw;
    Status parsed = parseCommit(c);
    EXPECT_TRUE(parsed.ok()) << raw;
    Result<CommitSignature> r = getCommitSignature(c, mem);
    EXPECT_TRUE(r.ok());
    // A failed read has already been recorded by the EXPECT above. Falling back to NoSignature
    // lets the caller go on instead of dereferencing an error; its tag then reads "none".
    return r ? *r : CommitSignature{NoSignature{}};
}

// Turns the variant's index into a word the tests can compare and print. The names must stand in
// the order of CommitSignature's alternatives, and a new alternative needs a name in the matching
// place, or the lookup runs past the array or names the wrong kind.
const char* tagOf(const CommitSignature& s) {
    static const char* names[] = {"none", "unrecognized", "pgp", "ssh"};
    return names[s.index()];
}

// Signing covers the commit text without its signature header, so the reader has to rebuild that
// text byte for byte. The cut takes the "gpgsig " line and the lines after it that start with a
// space, and stops at the first line that does not.
TEST(SignedPayload, RemovesOnlyTheFirstHeaderBlock) {
    struct Case {
        const char* name;
        std::string raw, payload;
    };
    // In "typical" three lines go and the blank line before the message stays. "gpgsigx" stays
    // because a space must follow the name, and its " z" line stays with it. A block that reaches
    // the end of the text is cut to the end, leaving "tree t\n".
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

// findArmorBody tells the kind from the BEGIN and END lines and hands back what lies between them,
// still holding the newline and space of each continued header line. Base64Reader skips those
// later. A value that does not fit either frame gives kind None and an empty body.
TEST(ArmorBody, Forms) {
    // This head takes in the empty armor line and the space that opens the first data line, while
    // sshHead stops at a newline. That is why the expected PGP bodies begin with "AAAA" and the
    // SSH ones with " AAAA".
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
    // For PGP the last line is taken as the checksum and cut: "AAAA\n BBBB\n =CCCC" becomes
    // "AAAA\n BBBB". With a single line there is no earlier line to fall back to, so it is kept
    // whole. One extra line holding a space is allowed after the PGP END line, but not after the
    // SSH one.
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
    // The newline and space inside the text are skipped, so the eight characters before "*" make
    // two groups of four and give six bytes. The read below asks for exactly those six and so
    // stops short of the "*".
    Base64Reader r("SGVs\n bG8=*");
    std::array<uint8_t, 6> out{};
    ASSERT_TRUE(r.read(out).ok());
    // "=" reads as six zero bits, so the padding gives a sixth byte.
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("Hello\0", 6));
    // The "*" after the data is met only when read.
    Result<uint8_t> next = r.readByte();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), Error::InvalidCharacter);

    // Two characters carry 12 bits. The first eight make 'A'; the four left over cannot fill a
    // byte, so the next read ends the stream rather than returning a padded value.
    Base64Reader dry("QQ");
    EXPECT_EQ(*dry.readByte(), 'A');
    EXPECT_EQ(dry.readByte().error(), Error::EndOfStream);

    // A length the text cannot hold fails before anything is read.
    Base64Reader small("AAAAAAAA");
    // Eight characters of six bits hold at most 48 bits, which is six bytes. The seven-byte read
    // below is refused against this bound, which keeps a huge length in a blob from being acted
    // on.
    EXPECT_EQ(small.maxRemaining(), 6u);
    std::vector<uint8_t> big(7);
    EXPECT_EQ(small.read(big).error(), Error::EndOfStream);
}

std::string base64(std::string_view bytes) { return base64Encode(bytes); }

// An SSH wire string: a four-byte length, high byte first, then the bytes. "git" becomes 00 00 00
// 03 followed by its three letters. Each cast to char keeps the low eight bits of the shifted
// length.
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

// Places armor in a commit the way git does: a space after each newline makes the later armor
// lines continuations of the gpgsig header. The armor must come without a final newline, since
// that would add a line holding one space after END, and the SSH form is then not recognized at
// all.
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

// Each blob goes wrong at a different field, so together they walk the reader through its exits. A
// malformed signature is a result, not an error: signatureOf expects the call to succeed, and the
// tag alone says that nothing usable was found.
TEST(SshSignature, MalformedBlobsAreUnrecognized) {
    const std::string head = std::string("SSHSIG") + std::string("\0\0\0\1", 4);
    struct Case {
        const char* name;
        std::string blob;
    };
    // The lengths lie in different ways. "cut in the key" promises 16 bytes and has three; "cut in
    // the signature" promises 256 and has none; the 4 GiB case has 64 bytes behind its length. In
    // "namespace file" each field is well formed, so the namespace is what turns it away.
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
    // The "*" stands after one whole group of four characters, so the armor frame is accepted and
    // the fault comes up while the blob is being read. It has to end in "unrecognized" too, not in
    // a failed Result.
    std::string star = "-----BEGIN SSH SIGNATURE-----\nU1NI*0lH\n-----END SSH SIGNATURE-----";
    EXPECT_STREQ(tagOf(signatureOf(commitWithSig(star), mem)), "unrecognized");
    // Well-formed fields with an unknown key type: a signature, not judged.
    std::string odd = head + sshString(sshString("ssh-dss")) + sshString("git") + sshString("") +
                      sshString("sha512") + sshString(sshString("ssh-dss") + sshString("x")) + "trailing";
    // The key type sits inside the key blob, hence the string within a string. The bytes after the
    // last field do not spoil the signature either: its fields are complete, and what follows them
    // is ignored.
    CommitSignature s = signatureOf(
        commitWithSig("-----BEGIN SSH SIGNATURE-----\n" + base64(odd) + "\n-----END SSH SIGNATURE-----"), mem);
    ASSERT_STREQ(tagOf(s), "ssh");
    // An unset `valid` means the signature was not judged, which is different from false, a
    // signature that was checked and failed. The fields read from it, such as the hash name, are
    // still reported.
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
    // Members are initialized in the order they are declared, and the repository is created under
    // `dir`, so `dir` has to come first.
    TempDir dir;
    FixtureRepo repo = FixtureRepo::init(dir.sub("repo"));

    // Makes a key pair and lists it for git. `type` holds ssh-keygen's own options, such as "-t",
    // "rsa", "-b", "3072". The path returned is the private key; the public half lies beside it
    // with ".pub" added.
    std::string makeKey(const std::string& name, const std::vector<std::string>& type) {
        std::string path = dir.sub(name);
        // An empty passphrase after -N keeps ssh-keygen from asking for one, here and when git
        // later signs with the key.
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "ada@example.org", "-f", path};
        argv.insert(argv.end(), type.begin(), type.end());
        runCommand(argv);
        std::string pub = trimmed(test::readFile(path + ".pub"));
        // One line per key: the signer's name, then the public key. The file is read and written
        // back longer, so keys made earlier in a test stay allowed. The tests start it off by
        // writing an empty file.
        std::string allowed = test::readFile(dir.sub("allowed")) + "ada@example.org " + pub + "\n";
        test::writeFile(dir.sub("allowed"), allowed);
        return path;
    }

    // The signing format and key are given on the command line, so the repository's own
    // configuration stays as it was. --allow-empty makes a commit possible without any file to
    // change. The new HEAD is the signed commit.
    std::string signedCommit(const std::string& key, const std::string& message) {
        auto env = FixtureRepo::gitEnv();
        runCommand({"git", "-C", repo.path(), "-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "commit", "-q",
                    "--allow-empty", "-S", "-m", message},
                   "", env);
        return repo.head();
    }

    // Git's exit status is the verdict: zero for a good signature by an allowed signer, anything
    // else counts as false, whatever the cause.
    bool gitVerifies(const std::string& id) {
        return repo.gitResult({"-c", "gpg.ssh.allowedSignersFile=" + dir.sub("allowed"), "verify-commit", id})
                   .status == 0;
    }

    std::string raw(const std::string& id) { return repo.git({"cat-file", "commit", id}); }

    // The commit with one byte of its message changed, written as a new
    // object.
    std::string tampered(const std::string& id) {
        // The last "message" in the text is in the commit message, after the headers. Changing its
        // first letter keeps the length and leaves the gpgsig header alone, so the old signature
        // now stands over a payload it was not made for.
        std::string text = raw(id);
        size_t at = text.rfind("message");
        EXPECT_NE(at, std::string::npos);
        text[at] = 'M';
        test::writeFile(dir.sub("tampered"), text);
        return trimmed(repo.git({"hash-object", "-t", "commit", "-w", dir.sub("tampered")}));
    }
};

// Two judges look at each commit and at its changed copy: git, which shows that the fixture is
// sound, and the reader. They may differ in one way: git accepts the 2048-bit RSA commit, while
// the reader leaves it without a verdict.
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
    // Gives each key a file name of its own: "key0", "key1" and so on. ssh-keygen asks before it
    // overwrites a key file, so a repeated name would stall the run.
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
        // The signature block itself is untouched in the changed copy, so it is still read as SSH.
        // The change shows in `valid` alone.
        ASSERT_STREQ(tagOf(changed), "ssh");
        EXPECT_EQ(std::get<SshSignature>(changed).valid, c.tamperedValid);
    }
}

TEST_F(SshSigned, AFileNamespaceSignatureIsUnrecognized) {
    test::writeFile(dir.sub("allowed"), "");
    std::string key = makeKey("key", {"-t", "ed25519"});
    test::writeFile(dir.sub("payload"), "data");
    // `-Y sign` writes its armor beside the input as "payload.sig". The namespace given with -n
    // becomes part of the blob and of the signed data, so this is a genuine signature made for
    // another use.
    runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f", key, dir.sub("payload")});
    // Trimming matters here. With its last newline kept, the armor would gain a trailing line in
    // the header and be unrecognized for that reason, and the test would pass without the
    // namespace ever being looked at.
    std::string armor = trimmed(test::readFile(dir.sub("payload.sig")));
    std::pmr::monotonic_buffer_resource mem;
    EXPECT_STREQ(tagOf(signatureOf(commitWithSig(armor), mem)), "unrecognized");
    // The same kind of signature in the git namespace is read as SSH.
    test::writeFile(dir.sub("payload2"), "data");
    // The file holds the same data and the key is the same, so the namespace is the one thing that
    // differs from the signature above. The new file name gives ssh-keygen a .sig file that does
    // not exist yet.
    runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "git", "-f", key, dir.sub("payload2")});
    armor = trimmed(test::readFile(dir.sub("payload2.sig")));
    CommitSignature s = signatureOf(commitWithSig(armor), mem);
    ASSERT_STREQ(tagOf(s), "ssh");
    // It signed another payload than this commit's.
    EXPECT_EQ(std::get<SshSignature>(s).valid, false);
}

// Only "sha256" and "sha512" put the commit's digest into the signed data.
// A signature made over the fixed bytes any other hash name leaves there
// would otherwise verify on every commit it is pasted into; git calls all
// of them bad. Genuine signatures with either name git takes verify.
TEST_F(SshSigned, OnlyTheHashNamesGitTakesSignTheCommit) {
    test::writeFile(dir.sub("allowed"), "");
    const std::string key = makeKey("key", {"-t", "ed25519"});
    repo.write("a.txt", "a\n");
    // The text git stored for the unsigned commit is the payload. Cutting the header back out of a
    // commit built below must give exactly these bytes, or the genuine signatures would not
    // verify.
    const std::string unsignedText = raw(repo.commit("the commit"));
    test::writeFile(dir.sub("payload"), unsignedText);
    // The commit text with `armor` as its gpgsig header, written as an
    // object.
    auto withArmor = [&](const std::string& armor) {
        std::string value;
        for (char c : armor) {
            value += c;
            if (c == '\n') value += ' ';
        }
        // The first empty line ends the headers, and `end` is the newline that closes the last of
        // them. The first piece runs through that newline and the last piece starts with it again,
        // so it also closes the gpgsig header: "...\n" + "gpgsig ..." + "\n\nthe commit".
        const size_t end = unsignedText.find("\n\n");
        std::string text = unsignedText.substr(0, end + 1) + "gpgsig " + value + unsignedText.substr(end);
        test::writeFile(dir.sub("signed"), text);
        return trimmed(repo.git({"hash-object", "-t", "commit", "-w", dir.sub("signed")}));
    };
    auto keygenSigned = [&](const std::string& hashalg) {
        // Both calls sign the same file, so the second would find the first one's payload.sig in
        // its place. Removing it also makes sure that the armor read back comes from this call.
        std::filesystem::remove(dir.sub("payload.sig"));
        runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "git", "-O", "hashalg=" + hashalg, "-f", key,
                    dir.sub("payload")});
        return trimmed(test::readFile(dir.sub("payload.sig")));
    };
    struct Case {
        const char* name;
        std::string hashName;
        std::string armor;
        bool valid;
    };
    // In these cases git and the reader must agree, so one `valid` serves for both. "SHA512" shows
    // that the hash name is compared as it is written: only the lower-case spelling ties the
    // signature to the commit.
    const std::vector<Case> cases = {
        {"md5 over the fixed bytes", "md5", test::fixedBytesSshsig(key, "md5"), false},
        {"SHA512 over the fixed bytes", "SHA512", test::fixedBytesSshsig(key, "SHA512"), false},
        {"sha1 over the fixed bytes", "sha1", test::fixedBytesSshsig(key, "sha1"), false},
        {"an empty name over the fixed bytes", "", test::fixedBytesSshsig(key, ""), false},
        {"sha256 by ssh-keygen", "sha256", keygenSigned("sha256"), true},
        {"sha512 by ssh-keygen", "sha512", keygenSigned("sha512"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without armor the commit would carry an empty gpgsig header and still be refused, which
        // would look like a pass for the first four cases.
        ASSERT_FALSE(c.armor.empty());
        const std::string id = withArmor(c.armor);
        EXPECT_EQ(gitVerifies(id), c.valid);
        std::pmr::monotonic_buffer_resource mem;
        CommitSignature sig = signatureOf(raw(id), mem);
        ASSERT_STREQ(tagOf(sig), "ssh");
        // The hash name is reported as the blob has it, even when it is the reason for the
        // refusal. The verdict for such a name is false, not unset: the signature counts as judged
        // and bad.
        EXPECT_EQ(std::get<SshSignature>(sig).hash_algorithm, c.hashName);
        EXPECT_EQ(std::get<SshSignature>(sig).valid, std::optional<bool>(c.valid));
    }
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
    // Where gpg looks for its keys. The value changes during SetUp, and env() reads it anew at
    // each call, so a gpg or git command uses the home that is current when the command is
    // started.
    std::string home = dir.sub("gnupg");
    std::string keyid;  // the RSA 4096 key every test has

    std::map<std::string, std::string> env() {
        auto e = FixtureRepo::gitEnv();
        e["GNUPGHOME"] = home;
        return e;
    }
    test::CommandResult gpgResult(const std::vector<std::string>& args, bool check = true) {
        std::vector<std::string> argv = {"gpg", "--batch", "--no-tty", "--quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, "", env(), check);
    }
    std::string gpg(const std::vector<std::string>& args) { return gpgResult(args).out; }
    void SetUp() override {
        // A key of 4096 bits takes gpg seconds to make, minutes on a busy
        // machine: made once, in a short path of its own, and its home
        // copied for each test process.
        test::FixtureValues v;
        ASSERT_TRUE(test::cachedFixture("PgpSigned", dir.sub("cached"), v,
                                        [this](const std::string& at, test::FixtureValues& out) {
                                            // This directory is gone when the lambda returns, so
                                            // the finished home is copied to `at` before that.
                                            // `home` then still names the removed directory, which
                                            // is why SetUp sets it again afterwards whether or not
                                            // the lambda ran.
                                            const TempDir shortHome;
                                            home = shortHome.sub("g");
                                            // Mode 700 keeps the home private to its owner; gpg
                                            // complains about a home that others can read. It must
                                            // exist before makeKey, whose gpg commands find it
                                            // through env().
                                            runCommand({"mkdir", "-m", "700", home});
                                            out.set("keyid", makeKey("Ada <ada@example.org>", "rsa4096"));
                                            test::copyGnupgHome(home, at + "/gnupg");
                                        }));
        // Reached both when the key was just made and when a stored copy was used. Either way the
        // test works on the copy under its own directory, so keys added by one test do not reach
        // another.
        home = dir.sub("cached") + "/gnupg";
        keyid = v.get("keyid");
    }
    // gpg starts an agent that lives on after the command which needed it. It is stopped while its
    // home still exists. The status is not checked, because a test that never woke the agent has
    // none to stop.
    void TearDown() override { runCommand({"gpgconf", "--kill", "gpg-agent"}, "", env(), false); }

    // A new signing key for `uid`; its long key id, field 5 of the "pub"
    // line of `gpg --with-colons`.
    std::string makeKey(const std::string& uid, const std::string& algorithm) {
        // An empty passphrase avoids a prompt, "sign" limits the key to signing, and "never" keeps
        // it from expiring.
        gpg({"--passphrase", "", "--quick-gen-key", uid, algorithm, "sign", "never"});
        // The "=" asks gpg for an exact match of the whole user id. A plain search matches parts
        // of one, and a home may hold several keys, as in the converter tests.
        std::string out = gpg({"--with-colons", "--list-keys", "=" + uid});
        size_t at = out.find("pub:");
        EXPECT_NE(at, std::string::npos) << out;
        std::string line = out.substr(at, out.find('\n', at) - at);
        std::vector<std::string> fields;
        size_t start = 0;
        // The loop runs one step past the end so that the last field is stored as well; the bound
        // is tested before `line[i]` is read. "pub:u:4096:1:ID" gives five fields, and index 4 is
        // the id. A line with fewer fields makes at(4) throw.
        for (size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || line[i] == ':') {
                fields.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        return fields.at(4);
    }
    std::string longKeyId() { return keyid; }
    std::string signedCommit(const std::string& message) {
        runCommand({"git", "-C", repo.path(), "-c", "user.signingkey=" + keyid, "commit", "-q", "--allow-empty",
                    "-S", "-m", message},
                   "", env());
        return repo.head();
    }
    // The last argument lets the command fail without stopping the test, since a non-zero status
    // is an expected answer here.
    bool gitVerifies(const std::string& id) {
        return runCommand({"git", "-C", repo.path(), "verify-commit", id}, "", env(), false).status == 0;
    }
    // The commit with `from` in its message changed to `to`, written as a
    // new object.
    std::string tampered(const std::string& id, const std::string& from, const std::string& to) {
        // Searching from the end finds the text in the commit message, which follows the headers
        // and the signature. The signature is kept as it was, so just its payload changes.
        std::string text = repo.git({"cat-file", "commit", id});
        size_t at = text.rfind(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        test::writeFile(dir.sub("tampered"), text);
        return trimmed(repo.git({"hash-object", "-t", "commit", "-w", dir.sub("tampered")}));
    }
    // The key's public-key packet, rewritten from gpg's old header to the
    // new one.
    std::string newFormatKeyPacket() {
        std::string bin = runCommand({"gpg", "--batch", "--export", keyid}, "", env()).out;
        EXPECT_EQ(uint8_t(bin.at(0)), 0x99);  // old format, tag 6, two-byte length
        // The old header is one tag byte and a two-byte length, high byte first. The export goes
        // on with the user id and its signature, so the length is also what marks where the key
        // packet stops.
        size_t length = (uint8_t(bin[1]) << 8) | uint8_t(bin[2]);
        std::string out = "\xC6";
        // The two-byte form of the new header stores the length less 192, with 192 added to its
        // high byte. For 525 that is 333, or 0x14D: the bytes are 0x01 + 0xC0 = 0xC1 and 0x4D. The
        // form fits lengths from 192 to 8383.
        out += char(((length - 192) >> 8) + 192);
        out += char((length - 192) & 0xff);
        out += bin.substr(3, length);
        return out;
    }
};

// The same commit is read with two key tables. At first its key is unknown, so the fields are
// filled but `pubkey` and `valid` stay unset. Once the key is installed, the same bytes give the
// key and a verdict.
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
        // Undoes the header's continuation by dropping a space that directly follows a newline.
        // What remains is the plain armor, which gpg can read from a file. Other spaces are kept.
        for (char ch : c.gpgsig)
            if (!(ch == ' ' && !armor.empty() && armor.back() == '\n')) armor += ch;
    }
    test::writeFile(dir.sub("sig.asc"), armor + "\n");
    std::string packets = runCommand({"gpg", "--batch", "--list-packets", dir.sub("sig.asc")}, "", env()).out;
    size_t at = packets.find("begin of digest ");
    ASSERT_NE(at, std::string::npos) << packets;
    // The label searched for is 16 characters long, and gpg prints the two bytes after it as "ab
    // cd". Characters 0-1 and 3-4 of those five make "abcd", the form the reader reports.
    std::string digits = packets.substr(at + 16, 5);
    EXPECT_EQ(p.signed_hash_value_prefix, digits.substr(0, 2) + digits.substr(3, 2));

    std::string packet = newFormatKeyPacket();
    // Three header bytes and a body of 525: one for the version, four for the time, one for the
    // algorithm, 2 + 512 for n and 2 + 3 for e, each integer led by its two-byte bit count.
    EXPECT_EQ(packet.size(), 528u);
    std::string keyid = longKeyId();
    const TrustedPgpKey table[] = {{keyid, packet}};
    // The installed table outlasts this call, while `table`, `packet` and `keyid` are locals of
    // the test. It is emptied again at the end so that later tests do not see this key.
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
    // Comparing the whole opening text pins the order of the members, not just their presence. The
    // key id and the key object are then searched for with the commas and names around them, which
    // pins their neighbours too.
    std::string head = "{\"packet_length\":" + std::to_string(std::get<PgpSignature>(good).packet_length) +
                       ",\"version\":4,\"type_id\":\"binary\",\"material\":{\"rsa_encrypt_or_sign\":\"" + escaped +
                       "\"},\"hash_algorithm\":";
    EXPECT_EQ(json.substr(0, head.size()), head);
    EXPECT_NE(json.find(",\"keyid\":\"" + keyid + "\",\"creation_time\":\""), std::string::npos);
    EXPECT_NE(json.find(",\"pubkey\":{\"version\":4,\"creation_time\":"), std::string::npos);
    EXPECT_NE(json.find(",\"days_valid\":0,\"material\":{\"rsa_encrypt_or_sign\":{\"n\":\""), std::string::npos);
    EXPECT_TRUE(json.ends_with("\"}}},\"valid\":true}")) << json.substr(json.size() - 60);

    std::string changed = raw;
    // The last "one" is in the message. The key is still in the table, so the answer goes from
    // true to false and not back to unset.
    changed[changed.rfind("one")] = 'O';
    CommitSignature bad = signatureOf(changed, mem);
    ASSERT_STREQ(tagOf(bad), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(bad).valid, false);
    setTrustedPgpKeysForTest({});
}

// What signatures/pgp_key_table.py makes of a key file: its status, its
// message, and the table it wrote (key id, packet).
struct KeyTable {
    int status = 0;
    std::string err;
    std::vector<std::pair<std::string, std::string>> keys;
};

// Runs the converter the way the build does and reads back the source it generated. The output
// file is removed first, so one found afterwards was written by this run. An empty `keyFile`
// leaves the argument out, as in a build without a key. When the script fails, its status and
// message are returned and the output is not read.
KeyTable convertKeyFile(const std::string& keyFile, const std::string& out) {
    ::unlink(out.c_str());
    std::vector<std::string> argv = {test::kPython, MK_SOURCE_DIR "/signatures/pgp_key_table.py", out};
    if (!keyFile.empty()) argv.push_back(keyFile);
    test::CommandResult r = runCommand(argv, "", {}, false);
    KeyTable table{r.status, r.err, {}};
    if (r.status != 0) return table;
    // The generated source: each key as its id, then its packet as string
    // literals of \xNN escapes, then its length.
    const std::string text = test::readFile(out);
    // Matches one table entry: 16 hex digits for the id, the string literals up to the closing
    // parenthesis, and the length. The pattern itself contains a parenthesis followed by a quote,
    // which would end a plain raw string, hence the "re" delimiter.
    static const std::regex entry(R"re(\{"([0-9A-F]{16})",\s*std::string_view\(([^)]*), (\d+)\)\})re");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        std::string packet;
        const std::string literal = (*it)[2];
        // Each escape takes four characters, so the search goes on four past the last one found.
        // It passes over the quotes and line breaks between literals, and the count of bytes
        // gathered is then held against the length in the entry.
        for (size_t at = literal.find("\\x"); at != std::string::npos; at = literal.find("\\x", at + 4))
            packet += char(std::stoi(literal.substr(at + 2, 2), nullptr, 16));
        EXPECT_EQ(packet.size(), std::stoul((*it)[3]));
        table.keys.emplace_back((*it)[1], packet);
    }
    return table;
}

// Sequoia writes its signature packets in the new format (gpg writes the
// old one). The same key signs, exported as a secret key file for sq; the
// commit is assembled as git writes a signed one, and git checks it too.
TEST_F(PgpSigned, ASequoiaSignatureInTheNewFormatVerifies) {
    const std::string secret = dir.sub("secret.gpg");
    // sq takes the key from a file, so gpg exports the secret half. Loopback mode lets gpg use the
    // empty passphrase from the command line instead of opening a prompt.
    test::writeFile(secret, gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--export-secret-keys", keyid}));
    runCommand({"git", "-C", repo.path(), "commit", "-q", "--allow-empty", "-m", "signed by sq"}, "", env());
    const std::string payload = repo.git({"cat-file", "commit", "HEAD"});
    test::writeFile(dir.sub("payload"), payload);
    std::string armor = runCommand({"sq", "sign", "--detached", "--signer-key", secret, dir.sub("payload")}).out;
    ASSERT_TRUE(armor.starts_with("-----BEGIN PGP SIGNATURE-----\n")) << armor;
    while (armor.ends_with("\n")) armor.pop_back();
    std::string header = "gpgsig ";
    // A newline in the armor becomes a newline and a space, which keeps the whole armor inside one
    // header. Its final newlines were removed above, so no stray line with a single space follows
    // END.
    for (char ch : armor) header += ch == '\n' ? std::string("\n ") : std::string(1, ch);
    const size_t end = payload.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    // The header goes in after the newline that closes the last one, and the rest starts with that
    // same newline, so it closes the gpgsig header as well. Cutting the header out again gives
    // `payload` back.
    const std::string raw = payload.substr(0, end + 1) + header + payload.substr(end);
    test::writeFile(dir.sub("signed"), raw);
    const std::string id = trimmed(repo.git({"hash-object", "-t", "commit", "-w", dir.sub("signed")}));
    const std::string bad = tampered(id, "signed by", "Signed by");
    EXPECT_TRUE(gitVerifies(id));
    EXPECT_FALSE(gitVerifies(bad));

    const size_t blank = armor.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    // The empty line closes the armor's own headers, and the data starts two characters after it
    // is found. Four characters decode to three bytes, enough to see the packet's first byte and
    // so its format.
    auto packets = base64Decode(armor.substr(blank + 2, 4));
    ASSERT_TRUE(packets.ok());
    EXPECT_EQ(uint8_t(packets->at(0)), 0xC2);  // new format, tag 2

    std::pmr::monotonic_buffer_resource mem;

    const std::string packet = newFormatKeyPacket();
    const TrustedPgpKey table[] = {{keyid, packet}};
    setTrustedPgpKeysForTest(table);
    CommitSignature good = signatureOf(raw, mem);
    ASSERT_STREQ(tagOf(good), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(good).keyid, keyid);
    EXPECT_EQ(std::get<PgpSignature>(good).valid, true);
    CommitSignature changed = signatureOf(repo.git({"cat-file", "commit", bad}), mem);
    ASSERT_STREQ(tagOf(changed), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(changed).valid, false);
    setTrustedPgpKeysForTest({});
}

TEST_F(PgpSigned, TheBuiltInTableIsWhatTheBuildWasGiven) {
    // A build configured without MK_TRUSTED_PGP_KEY has none.
    ASSERT_EQ(builtInPgpKeys().size(), size_t(MK_BUILT_IN_PGP_KEY_COUNT));
    // Each built-in key must have the shape that a 4096-bit RSA key with a three-byte exponent
    // gives: version 4, algorithm 1, 512 bytes of modulus and 528 bytes in all. With no key
    // configured the loop does nothing.
    for (const TrustedPgpKey& k : builtInPgpKeys()) {
        EXPECT_EQ(k.packet.size(), 528u);
        Result<PgpPublicKey> key = parsePgpPublicKey(k.packet);
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(key->version, 4);
        EXPECT_EQ(key->algorithm, 1);
        EXPECT_EQ(key->n.size(), 512u);
    }
    // Comparing the addresses shows that the built-in array itself is in use and not another table
    // with the same contents. This depends on the other tests having taken out the keys they
    // installed.
    EXPECT_EQ(trustedPgpKeys().data(), builtInPgpKeys().data());
    EXPECT_EQ(trustedPgpKeys().size(), builtInPgpKeys().size());

    // A key made here is in no build's table: its signature is not judged.
    std::pmr::monotonic_buffer_resource mem;
    CommitSignature s = signatureOf(repo.git({"cat-file", "commit", signedCommit("outside the table")}), mem);
    ASSERT_STREQ(tagOf(s), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(s).keyid, keyid);
    EXPECT_FALSE(std::get<PgpSignature>(s).pubkey.has_value());
    EXPECT_FALSE(std::get<PgpSignature>(s).valid.has_value());

    // The table the build writes without a key file.
    std::string empty = dir.sub("empty.cc");
    KeyTable none = convertKeyFile("", empty);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.keys.empty());
    EXPECT_NE(test::readFile(empty).find("builtInPgpKeys() { return {}; }"), std::string::npos);
}

TEST_F(PgpSigned, AKeyFileConvertedAsTheBuildDoesVerifiesGitsCommits) {
    const std::string binary = dir.sub("key.gpg"), armored = dir.sub("key.asc");
    test::writeFile(binary, gpg({"--export", keyid}));
    test::writeFile(armored, gpg({"--export", "--armor", keyid}));
    KeyTable fromBinary = convertKeyFile(binary, dir.sub("binary.cc"));
    KeyTable fromArmor = convertKeyFile(armored, dir.sub("armor.cc"));
    ASSERT_EQ(fromBinary.status, 0) << fromBinary.err;
    ASSERT_EQ(fromArmor.status, 0) << fromArmor.err;
    ASSERT_EQ(fromBinary.keys.size(), 1u);
    // Armor is just another wrapping of the same packets, so both files must give the same id and
    // the same bytes. From here on the binary one stands for both.
    EXPECT_EQ(fromArmor.keys, fromBinary.keys);
    // These names refer into `fromBinary`, which therefore has to live as long as the table built
    // from them.
    const auto& [tableId, packet] = fromBinary.keys[0];
    EXPECT_EQ(tableId, keyid);
    // The body as gpg exported it, under the new-format header.
    ASSERT_EQ(packet.size(), 528u);
    EXPECT_EQ(packet.substr(0, 3), "\xC6\xC1\x4D");  // tag 6, two-octet length 525
    EXPECT_EQ(packet, newFormatKeyPacket());

    const TrustedPgpKey table[] = {{tableId, packet}};
    setTrustedPgpKeysForTest(table);
    struct Case {
        const char* digest;
        uint8_t hashId;
    };
    // Each digest name, as gpg's configuration spells it, is paired with the number the signature
    // packet carries for it. Each of them, SHA1 included, must lead to a verdict and not to an
    // unset `valid`.
    const std::vector<Case> cases = {{"SHA256", 8}, {"SHA512", 10}, {"SHA384", 9}, {"SHA224", 11}, {"SHA1", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        // git starts gpg with the same home, so this file decides which digest the next signature
        // uses. It is written before the commit is made.
        test::writeFile(home + "/gpg.conf", std::string("digest-algo ") + c.digest + "\n");
        const std::string message = std::string("signed with ") + c.digest;
        const std::string id = signedCommit(message);
        const std::string bad = tampered(id, "signed", "Signed");
        EXPECT_TRUE(gitVerifies(id));
        EXPECT_FALSE(gitVerifies(bad));

        std::pmr::monotonic_buffer_resource mem;
        CommitSignature good = signatureOf(repo.git({"cat-file", "commit", id}), mem);
        ASSERT_STREQ(tagOf(good), "pgp");
        const PgpSignature& p = std::get<PgpSignature>(good);
        EXPECT_EQ(p.hash_algorithm, c.hashId);
        EXPECT_EQ(p.keyid, keyid);
        ASSERT_TRUE(p.pubkey.has_value());
        EXPECT_EQ(p.valid, true);
        CommitSignature changed = signatureOf(repo.git({"cat-file", "commit", bad}), mem);
        ASSERT_STREQ(tagOf(changed), "pgp");
        EXPECT_EQ(std::get<PgpSignature>(changed).valid, false);
    }
    setTrustedPgpKeysForTest({});
}

TEST_F(PgpSigned, KeyFilesTheConverterRefuses) {
    const std::string ed = makeKey("Ed <ed@example.org>", "ed25519");
    const std::string small = makeKey("Small <small@example.org>", "rsa3072");
    // Writes the bytes under the test's directory and returns the path, so a case can build its
    // file in place.
    auto file = [&](const std::string& name, const std::string& bytes) {
        test::writeFile(dir.sub(name), bytes);
        return dir.sub(name);
    };
    std::string armored = gpg({"--export", "--armor", keyid});
    // One character of the checksum line changed.
    size_t sum = armored.rfind("\n=") + 2;
    std::string badSum = armored;
    // Swaps one base64 letter for another, so the line still looks like a checksum and the
    // mismatch alone can be the reason for the refusal.
    badSum[sum] = badSum[sum] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    // `message` is a fragment of what the script must print, which shows that a file is refused
    // for its own reason and not by some other check. "cut short" keeps 300 bytes, while the
    // packet header announces 525.
    const std::vector<Case> cases = {
        {"secret key, binary",
         file("secret.gpg", gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--export-secret-keys", keyid})),
         "secret-key packets"},
        {"secret key, armored",
         file("secret.asc", gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--export-secret-keys", "--armor",
                                 keyid})),
         "private key block"},
        {"ed25519", file("ed.gpg", gpg({"--export", ed})), "not RSA"},
        {"rsa 3072", file("small.gpg", gpg({"--export", small})), "3072 bits"},
        {"armor checksum", file("badsum.asc", badSum), "checksum"},
        {"a signature, not a key", file("sig.asc", gpg({"--armor", "--detach-sign", "--local-user", keyid,
                                                         "--output", "-", file("data", "data\n")})),
         "holds a SIGNATURE"},
        {"cut short", file("cut.gpg", gpg({"--export", keyid}).substr(0, 300)), "past the end"},
        {"not a key file", file("text", "hello\n"), "packet header"},
        {"no such file", dir.sub("missing"), "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.sub("table.cc");
        // Each case uses the same output path, and convertKeyFile clears it first, so a file left
        // by one case cannot be taken for the output of the next.
        KeyTable t = convertKeyFile(c.path, out);
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        // Nothing is written for the build to compile.
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
    }
}

}  // namespace
}  // namespace mk

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace mk {
namespace {

// OpenPGP signature packets built here with OpenSSL, for the forms gpg does
// not write: other versions, hashes and areas.
struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Writes the low `bytes` bytes of `v`, high byte first: bigEndian(525, 2) gives 02 0D. Bits that
// do not fit are dropped.
std::string bigEndian(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
    return out;
}

// An MPI: bit count, then the bytes without leading zeros.
std::string mpi(std::string_view bytes) {
    while (!bytes.empty() && bytes[0] == '\0') bytes.remove_prefix(1);
    // The builtin counts leading zeros in 32 bits, 24 more than the byte has, hence the + 24. A
    // lone 0x01 gives 8 - 31 + 24 = 1 bit, and 0x80 gives 8 - 24 + 24 = 8. The builtin is
    // undefined for zero, which the loop above rules out by removing zero bytes.
    int bits = bytes.empty() ? 0 : int(bytes.size() * 8) - __builtin_clz(uint8_t(bytes[0])) + 24;
    return bigEndian(uint64_t(bits), 2) + std::string(bytes);
}

// `tag` is the complete first byte, such as 0xC2 for a signature. The length takes one byte below
// 192, two below 8384, and otherwise 0xFF and four bytes. Two-byte forms start with 192 to 223, so
// a reader can tell the three apart by the first length byte.
std::string newHeader(uint8_t tag, size_t length) {
    std::string out(1, char(tag));
    if (length < 192) return out + char(length);
    if (length < 8384) return out + char(((length - 192) >> 8) + 192) + char((length - 192) & 0xff);
    return out + '\xff' + bigEndian(length, 4);
}

// One RSA key is made for the whole suite, and each test installs it under a fixed id and removes
// it again. Tests build a packet, with v4() or by hand, and check() armors it into a commit and
// reads it back, so the packets go through the same path as real ones.
class CraftedPgp : public ::testing::Test {
  protected:
    // An id chosen here, not computed from the key. It works because the key is looked up by the
    // id in the table, which only has to equal the issuer named in the packet.
    static constexpr const char* kKeyId = "0123456789ABCDEF";
    static inline std::unique_ptr<EVP_PKEY, EvpKeyFree> key;
    static inline std::string n, e, keyPacket;
    const std::string payload = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\n"
                                "committer A <a@b> 1 +0000\n\nmsg\n";
    // Filled when the fixture object is made, which GoogleTest does for each test after
    // SetUpTestSuite has run, so `keyPacket` already holds the key.
    TrustedPgpKey table[1] = {{kKeyId, keyPacket}};

    static void SetUpTestSuite() {
        key.reset(EVP_RSA_gen(3072));
        ASSERT_TRUE(key);
        BIGNUM* bn = nullptr;
        BIGNUM* be = nullptr;
        // With the pointers null, OpenSSL allocates both numbers and the caller owns them, hence
        // the two BN_free calls below. The strings are sized first because BN_bn2bin writes
        // exactly BN_num_bytes bytes.
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &bn), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &be), 1);
        n.resize(size_t(BN_num_bytes(bn)));
        e.resize(size_t(BN_num_bytes(be)));
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(n.data()));
        BN_bn2bin(be, reinterpret_cast<unsigned char*>(e.data()));
        BN_free(bn);
        BN_free(be);
        // The body of a version-4 key packet: version, creation time, algorithm 1 for RSA, then n
        // and e. The new-format header is put in front once its length is known.
        std::string body = std::string("\x04", 1) + bigEndian(1700000000, 4) + '\x01' + mpi(n) + mpi(e);
        keyPacket = newHeader(0xC6, body.size()) + body;
    }
    void SetUp() override { setTrustedPgpKeysForTest(table); }
    void TearDown() override { setTrustedPgpKeysForTest({}); }

    // Signs `message` with the suite's key, hashing it with `md` and using PKCS #1 v1.5 padding.
    // The first EVP_DigestSign call has no output buffer and just reports the size; the second
    // writes the signature. `pctx` belongs to `ctx` and is freed with it.
    static std::string sign(const EVP_MD* md, std::string_view message) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        size_t len = 0;
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::string sig(len, '\0');
        EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        return sig;
    }

    static std::string issuer(std::string_view hex) {
        // The first byte is the subpacket's length, 9, which counts the type byte and the eight
        // bytes of the id. The second is the type, 16, for the issuer. `hex` must hold 16 digits.
        std::string out = "\x09\x10";
        for (size_t i = 0; i < 16; i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        return out;
    }

    // A version-4 signature packet over the payload.
    std::string v4(uint8_t hash, const EVP_MD* md, const std::string& hashedArea, const std::string& unhashedArea,
                   uint8_t algorithm = 1, const std::string& over = "") {
        // The part of the packet that the signature covers: version 4, type 0, the algorithm, the
        // hash, then the area behind its two-byte length. `algorithm` changes just the byte
        // written here; the signing stays RSA.
        std::string hashed = std::string("\x04\x00", 2) + char(algorithm) + char(hash) +
                             bigEndian(hashedArea.size(), 2) + hashedArea;
        // The signed data is the payload, the hashed part, and a trailer of 04 FF with the hashed
        // part's length in four bytes. With an issuer alone the area is 10 bytes and the hashed
        // part 16, so the trailer ends in 00 00 00 10. `over` signs another text than the payload.
        std::string message = (over.empty() ? payload : over) + hashed + "\x04\xff" + bigEndian(hashed.size(), 4);
        std::string sig = md ? sign(md, message) : std::string(384, '\x5a');
        // The two bytes before the integer are fixed and not taken from the digest. The tests see
        // them reported as "abcd" and still expect valid signatures, so the verdict does not
        // depend on them.
        std::string body = hashed + bigEndian(unhashedArea.size(), 2) + unhashedArea + "\xab\xcd" + mpi(sig);
        return newHeader(0xC2, body.size()) + body;
    }

    CommitSignature check(const std::string& packet, std::pmr::memory_resource& mem, const std::string& over = "") {
        std::string text = over.empty() ? payload : over;
        // The checksum line is fixed too. It has to be there, because the last line of several is
        // dropped as the checksum, but its value is not compared.
        std::string armor = "-----BEGIN PGP SIGNATURE-----\n\n" + base64(packet) + "\n=AAAA\n-----END PGP SIGNATURE-----";
        std::string body = text.substr(0, text.find("\n\n") + 1);
        return signatureOf(body + "gpgsig " + [&] {
            std::string v;
            for (char c : armor) {
                v += c;
                if (c == '\n') v += ' ';
            }
            return v;
        }() + text.substr(text.find("\n\n")),
                           mem);
    }
};

TEST_F(CraftedPgp, VersionsHashesAndAreas) {
    // Adds a second subpacket, of length 5 and type 2: the type byte and a four-byte creation
    // time.
    const std::string hashedIssuer = issuer(kKeyId) + std::string("\x05\x02", 2) + bigEndian(1700000100, 4);
    struct Case {
        const char* name;
        std::string packet;
        const char* keyid;
        bool pubkey;
        std::optional<bool> valid;
    };
    // The issuer counts only when it is in the hashed area; named in the unhashed one it gives an
    // id of zeros and no key. A found key does not promise a verdict either: with ripemd160
    // `pubkey` is set and `valid` is not. A known key with another algorithm number, or with
    // another payload, is judged false.
    const std::vector<Case> cases = {
        {"sha256, issuer hashed", v4(8, EVP_sha256(), hashedIssuer, ""), kKeyId, true, true},
        {"sha512", v4(10, EVP_sha512(), hashedIssuer, ""), kKeyId, true, true},
        {"sha224 goes through the check", v4(11, EVP_sha224(), hashedIssuer, ""), kKeyId, true, true},
        {"ripemd160 is not judged", v4(3, nullptr, hashedIssuer, ""), kKeyId, true, std::nullopt},
        {"issuer only unhashed", v4(8, EVP_sha256(), "", issuer(kKeyId)), "0000000000000000", false, std::nullopt},
        {"another algorithm by the trusted id", v4(8, EVP_sha256(), hashedIssuer, "", 22), kKeyId, true, false},
        {"another key", v4(8, EVP_sha256(), issuer("1111111111111111"), ""), "1111111111111111", false,
         std::nullopt},
        {"signed over another payload", v4(8, EVP_sha256(), hashedIssuer, "", 1, payload + "x"), kKeyId, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::pmr::monotonic_buffer_resource mem;
        CommitSignature s = check(c.packet, mem);
        ASSERT_STREQ(tagOf(s), "pgp");
        const PgpSignature& p = std::get<PgpSignature>(s);
        EXPECT_EQ(p.keyid, c.keyid);
        EXPECT_EQ(p.pubkey.has_value(), c.pubkey);
        EXPECT_EQ(p.valid, c.valid);
        EXPECT_EQ(p.version, 4);
        EXPECT_EQ(p.signed_hash_value_prefix, "abcd");
    }
}

TEST_F(CraftedPgp, Version3And6) {
    // Version 3 signs much less than version 4: the payload, then these five bytes, the type and
    // the time, with no trailer. The 0x05 in the body below is their count.
    std::string head = std::string("\x00", 1) + bigEndian(1700000200, 4);
    std::string id;
    for (size_t i = 0; i < 16; i += 2) id += char(std::stoi(std::string(kKeyId).substr(i, 2), nullptr, 16));
    std::string sig = sign(EVP_sha256(), payload + head);
    std::string body = std::string("\x03\x05", 2) + head + id + '\x01' + '\x08' + "\x12\x34" + mpi(sig);
    std::pmr::monotonic_buffer_resource mem;
    CommitSignature s = check(newHeader(0xC2, body.size()) + body, mem);
    ASSERT_STREQ(tagOf(s), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(s).version, 3);
    EXPECT_EQ(std::get<PgpSignature>(s).keyid, kKeyId);
    EXPECT_EQ(std::get<PgpSignature>(s).valid, true);
    StringWriter w;
    ASSERT_TRUE(writeJsonPgpSignature(w, std::get<PgpSignature>(s)).ok());
    // The creation time 1700000200 must come out as a UTC date with its offset written in full.
    EXPECT_NE(w.out.find("\"creation_time\":\"2023-11-14 22:16:40+00:00\""), std::string::npos) << w.out.substr(0, 80);

    // Version 6 gives its area lengths in four bytes where version 4 has two. The three bytes in
    // the hashed area are no proper subpacket, yet the signature is still read, with an id of
    // zeros. No key matches that id, so there is no verdict.
    std::string v6 = std::string("\x06\x00\x01\x08", 4) + bigEndian(3, 4) + "abc" + bigEndian(0, 4) + "\x12\x34" +
                     mpi(std::string(384, '\x01'));
    CommitSignature s6 = check(newHeader(0xC2, v6.size()) + v6, mem);
    ASSERT_STREQ(tagOf(s6), "pgp");
    EXPECT_EQ(std::get<PgpSignature>(s6).version, 6);
    EXPECT_EQ(std::get<PgpSignature>(s6).keyid, "0000000000000000");
    EXPECT_FALSE(std::get<PgpSignature>(s6).valid.has_value());
}

TEST_F(CraftedPgp, AnIntegerOneByteShortStillVerifies) {
    // About one signature in 256 has a zero top byte; the creation time
    // varies until one does (bounded: 4096 tries miss with odds of 1e-7).
    std::string packet;
    for (uint32_t t = 0; t < 4096 && packet.empty(); ++t) {
        std::string area = issuer(kKeyId) + std::string("\x05\x02", 2) + bigEndian(1700000000 + t, 4);
        // Built by hand and not with v4(), because the raw signature has to be looked at before it
        // is packed. The layout and the trailer are the same as there.
        std::string hashed = std::string("\x04\x00\x01\x08", 4) + bigEndian(area.size(), 2) + area;
        std::string sig = sign(EVP_sha256(), payload + hashed + "\x04\xff" + bigEndian(hashed.size(), 4));
        // Signatures with a full top byte are passed over. With a zero there, mpi() drops it and
        // the packet carries 383 bytes instead of 384.
        if (sig[0] != '\0') continue;
        std::string body = hashed + bigEndian(0, 2) + "\xab\xcd" + mpi(sig);
        packet = newHeader(0xC2, body.size()) + body;
    }
    ASSERT_FALSE(packet.empty());
    std::pmr::monotonic_buffer_resource mem;
    CommitSignature s = check(packet, mem);
    ASSERT_STREQ(tagOf(s), "pgp");
    // Shows that the short form really reached the reader. It must then be taken as a number of
    // the modulus's width, with the missing zero put back in front, for the check below to hold.
    EXPECT_EQ(std::get<PgpSignature>(s).material.size(), 383u);
    EXPECT_EQ(std::get<PgpSignature>(s).valid, true);
}

TEST_F(CraftedPgp, MalformedPacketsAreUnrecognized) {
    std::string good = v4(8, EVP_sha256(), issuer(kKeyId), "");
    struct Case {
        const char* name;
        std::string packet;
    };
    const std::vector<Case> cases = {
        {"wrong tag", "\xC4" + good.substr(1)},
        {"zero-length subpacket", [&] {
             // A subpacket's length counts its type byte, so zero cannot be right. The area's own
             // length, 1, and the packet's header are correct, so the reader gets as far as this
             // subpacket before it gives up.
             std::string body = std::string("\x04\x00\x01\x08", 4) + bigEndian(1, 2) + std::string(1, '\0') +
                                bigEndian(0, 2) + "\xab\xcd" + mpi(std::string(384, '\x01'));
             return newHeader(0xC2, body.size()) + body;
         }()},
        {"subpacket past its area", [&] {
             // The area is two bytes long, but the subpacket in it claims nine after its length
             // byte. Its end must be measured against the area, not against the packet, where
             // enough bytes would follow.
             std::string body = std::string("\x04\x00\x01\x08", 4) + bigEndian(2, 2) + "\x09\x10" + bigEndian(0, 2) +
                                "\xab\xcd" + mpi(std::string(384, '\x01'));
             return newHeader(0xC2, body.size()) + body;
         }()},
        {"cut short", good.substr(0, good.size() - 10)},
        {"an integer of 65535 bits with little data", [&] {
             // A count of 65535 bits asks for 8192 bytes, and three follow. In this and the next
             // two cases the inner length is far larger than the packet, and the reader must
             // refuse it instead of relying on it.
             std::string body = std::string("\x04\x00\x01\x08", 4) + bigEndian(0, 2) + bigEndian(0, 2) + "\xab\xcd" +
                                "\xff\xff" + "abc";
             return newHeader(0xC2, body.size()) + body;
         }()},
        {"an unhashed area of 65535 bytes", [&] {
             std::string body = std::string("\x04\x00\x01\x08", 4) + bigEndian(0, 2) + bigEndian(65535, 2) + "xx";
             return newHeader(0xC2, body.size()) + body;
         }()},
        {"a version-6 area of 4 GiB", [&] {
             std::string body = std::string("\x06\x00\x01\x08", 4) + bigEndian(0xffffffff, 4) + "xx";
             return newHeader(0xC2, body.size()) + body;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::pmr::monotonic_buffer_resource mem;
        EXPECT_STREQ(tagOf(check(c.packet, mem)), "unrecognized");
    }
}

}  // namespace
}  // namespace mk

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include "support/digest.h"

namespace mk {
namespace {

// The SSH integer form: no leading zeros, one zero byte in front when the
// top bit is set.
std::string sshMpint(const BIGNUM* v) {
    std::string bytes(size_t(BN_num_bytes(v)), '\0');
    BN_bn2bin(v, reinterpret_cast<unsigned char*>(bytes.data()));
    // A leading byte of 0x80 or more would make the number negative in this form. The value 0x80
    // is therefore written as length 2 and the bytes 00 80. Zero has no bytes and becomes an empty
    // string.
    if (!bytes.empty() && (uint8_t(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return sshString(bytes);
}

// The whole signature is built here, since ssh-keygen gives no say over how long r turns out. It
// follows the form ssh-keygen writes, so the reader treats it as any other.
TEST(SshSignature, AnEcdsaValueWrittenShortStillVerifies) {
    std::unique_ptr<EVP_PKEY, EvpKeyFree> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    // Room for an uncompressed P-256 point: one leading byte and two coordinates of 32 bytes each.
    // The key blob below holds the key type, the curve name and this point.
    unsigned char q[65];
    size_t qlen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, q, sizeof q, &qlen), 1);
    std::string keyBlob = sshString("ecdsa-sha2-nistp256") + sshString("nistp256") +
                          sshString(std::string_view(reinterpret_cast<char*>(q), qlen));

    const std::string base = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\n"
                             "committer A <a@b> 1 +0000\n";
    // One signature in 256 has an r below 2^248, which SSH writes in 31
    // bytes; the message varies until one does (4096 tries miss with odds
    // of 1e-7).
    std::string raw;
    for (int i = 0; i < 4096 && raw.empty(); ++i) {
        std::string message = "msg " + std::to_string(i) + "\n";
        std::string payload = base + "\n" + message;
        Sha512Digest d = *sha512(payload);
        // What is really signed is not the commit but this structure: the magic, the namespace, an
        // empty reserved field, the hash name and the digest of the payload. Unlike the blob built
        // below, it carries no version number.
        std::string signedData = "SSHSIG" + sshString("git") + sshString("") + sshString("sha512") +
                                 sshString(std::string_view(reinterpret_cast<char*>(d.data()), d.size()));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Two hashes are at work. SHA-512 digests the payload, as the hash name says, while ECDSA
        // on P-256 hashes the structure around that digest with SHA-256.
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
        unsigned char der[80];
        size_t derLen = sizeof der;
        ASSERT_EQ(EVP_DigestSign(ctx, der, &derLen, reinterpret_cast<const unsigned char*>(signedData.data()),
                                 signedData.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a copy, and
        // `der` is left as it is.
        const unsigned char* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
        ASSERT_NE(sig, nullptr);
        // r and s stay the property of `sig`, so they must be written out before ECDSA_SIG_free at
        // the end of the round.
        const BIGNUM* r = ECDSA_SIG_get0_r(sig);
        const BIGNUM* s = ECDSA_SIG_get0_s(sig);
        if (BN_num_bytes(r) < 32) {
            // The signature field is a string that holds the key type and, as a second string, r
            // and s in the SSH integer form. Here sshMpint writes r without its leading zero byte,
            // and the reader has to widen it again.
            std::string sigBlob = sshString("ecdsa-sha2-nistp256") + sshString(sshMpint(r) + sshMpint(s));
            std::string blob = std::string("SSHSIG") + std::string("\0\0\0\1", 4) + sshString(keyBlob) +
                               sshString("git") + sshString("") + sshString("sha512") + sshString(sigBlob);
            std::string armor =
                "-----BEGIN SSH SIGNATURE-----\n" + base64(blob) + "\n-----END SSH SIGNATURE-----";
            std::string value;
            for (char c : armor) {
                value += c;
                if (c == '\n') value += ' ';
            }
            // Filling `raw` ends the loop. Without the gpgsig header this text is `base`, an empty
            // line and `message`, the same bytes as `payload` above.
            raw = base + "gpgsig " + value + "\n\n" + message;
        }
        ECDSA_SIG_free(sig);
    }
    ASSERT_FALSE(raw.empty());
    std::pmr::monotonic_buffer_resource mem;
    CommitSignature s = signatureOf(raw, mem);
    ASSERT_STREQ(tagOf(s), "ssh");
    EXPECT_EQ(std::get<SshSignature>(s).valid, true);
}

}  // namespace
}  // namespace mk
