// Signed commits from outside: a real server over a history whose commits
// git signed with ssh-keygen and gpg keys made here, and copies changed
// after signing. The commit JSON, the commit page's signature row and the
// log rows are compared with what git verify-commit and ssh-keygen say.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pages/test/owned_server.h"
#include "testlib/fixture_cache.h"
#include "support/encode.h"
#include "signatures/sshsig_testing.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

using test::runCommand;
using test::trimmed;

// The bytes of a JSON string's body (between its quotes): \u00xx and the
// short escapes decoded, everything else as it stands.
std::string jsonBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'u' && i + 4 < text.size() && text.compare(i + 1, 2, "00") == 0) {
            out += char(std::stoi(text.substr(i + 3, 2), nullptr, 16));
            i += 4;
        } else {
            static const std::map<char, char> simple = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'},
                                                        {'f', '\f'}, {'"', '"'},  {'\\', '\\'}, {'/', '/'}};
            out += simple.count(c) ? simple.at(c) : '?';
        }
    }
    return out;
}

// The string field `index` of an SSHSIG blob: 3 the key, 6 the hash name,
// 7 the signature blob.
std::string sshsigField(const std::string& blob, int index) {
    size_t at = 10;  // magic and version
    std::string field;
    for (int i = 2; i < index; ++i) {
        EXPECT_LE(at + 4, blob.size());
        const uint32_t n = (uint32_t(uint8_t(blob[at])) << 24) | (uint32_t(uint8_t(blob[at + 1])) << 16) |
                           (uint32_t(uint8_t(blob[at + 2])) << 8) | uint8_t(blob[at + 3]);
        field = blob.substr(at + 4, n);
        at += 4 + n;
    }
    return field;
}

// A commit's gpgsig value as git writes it back out: the armor text.
std::string armorOf(const std::string& raw) {
    size_t at = raw.find("\ngpgsig ");
    if (at == std::string::npos) return "";
    at += 8;
    std::string out;
    while (true) {
        size_t nl = raw.find('\n', at);
        out += raw.substr(at, nl - at) + "\n";
        at = nl + 1;
        if (raw[at] != ' ') break;
        ++at;
    }
    return out;
}

// One commit of the served history and what the server must show for it.
struct Expected {
    std::string id;
    std::string tag;                  // "none", "unrecognized", "pgp", "ssh"
    std::optional<bool> valid;        // the signed kinds
    std::string icon;                 // the log row's and signature row's icon, "" for none
    std::string key;                  // the .pub file of an SSH key
    bool gitVerifies = false;
};

class SignatureE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // Keys of thousands of bits are slow to make: made once, with the
        // history they sign, and copied for each test process.
        const std::string at = dir_->sub("fixture");
        test::FixtureValues v;
        ASSERT_TRUE(test::cachedFixture("SignatureE2E", at, v, buildFixture));
        home_ = at;
        work_ = new test::FixtureRepo(at + "/work");
        env_ = test::FixtureRepo::gitEnv();
        env_["GNUPGHOME"] = at + "/gnupg";
        allowed_ = at + "/allowed";
        pgpKeyId_ = v.get("pgpKeyId");
        const std::vector<std::string> fields = v.list("commits");
        ASSERT_EQ(fields.size() % 6, 0u);
        for (size_t i = 0; i < fields.size(); i += 6) {
            const std::string& valid = fields[i + 2];
            expect({fields[i], fields[i + 1], valid.empty() ? std::nullopt : std::optional<bool>(valid == "true"),
                    fields[i + 3], fields[i + 4].empty() ? "" : at + "/" + fields[i + 4], fields[i + 5] == "true"});
        }
        server_ = new test::OwnedServer(*dir_, {{"open", work_->path() + "/.git"}});
    }
    // The keys, the history and the list of what each commit must show, in
    // `dir`. The OpenPGP home is made in a short temporary path (the
    // agent's socket names have a bound) and copied in without sockets.
    static void buildFixture(const std::string& dir, test::FixtureValues& out) {
        home_ = dir;
        test::FixtureRepo work = test::FixtureRepo::init(dir + "/work");
        work_ = &work;
        commits_.clear();
        const test::TempDir shortHome;
        const std::string gnupg = shortHome.sub("g");
        runCommand({"mkdir", "-m", "700", gnupg});
        env_ = test::FixtureRepo::gitEnv();
        env_["GNUPGHOME"] = gnupg;
        writeHistory();
        work_ = nullptr;
        test::copyGnupgHome(gnupg, dir + "/gnupg");
        out.set("pgpKeyId", pgpKeyId_);
        std::vector<std::string> fields;
        for (const Expected& e : commits_) {
            fields.insert(fields.end(), {e.id, e.tag, !e.valid ? "" : *e.valid ? "true" : "false", e.icon,
                                         e.key.empty() ? "" : std::filesystem::path(e.key).filename().string(),
                                         e.gitVerifies ? "true" : "false"});
        }
        out.setList("commits", fields);
        commits_.clear();
    }
    static void writeHistory() {
        runCommand({"gpg", "--batch", "--no-tty", "--quiet", "--passphrase", "", "--quick-gen-key",
                    "Ada <ada@example.org>", "rsa3072", "sign", "never"},
                   "", env_);
        const std::string colons =
            runCommand({"gpg", "--batch", "--with-colons", "--list-keys"}, "", env_).out;
        static const std::regex pub("(^|\n)pub:[^:]*:[^:]*:[^:]*:([0-9A-F]{16}):");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(colons, m, pub)) << colons;
        pgpKeyId_ = m[2];

        allowed_ = home_ + "/allowed";
        test::writeFile(allowed_, "");
        work_->write("a.txt", "a\n");
        expect({work_->commit("unsigned"), "none", std::nullopt, ""});
        const std::string ed = key("ed25519", {"-t", "ed25519"});
        const std::string rsa = key("rsa4096", {"-t", "rsa", "-b", "4096"});
        const std::string ecdsa = key("ecdsa", {"-t", "ecdsa", "-b", "256"});
        const std::string rsa2048 = key("rsa2048", {"-t", "rsa", "-b", "2048"});
        expect({sshCommit(ed, "ed25519 signed"), "ssh", true, "badge-check", ed, true});
        expect({sshCommit(rsa, "rsa 4096 signed"), "ssh", true, "badge-check", rsa, true});
        expect({sshCommit(ecdsa, "ecdsa signed"), "ssh", true, "badge-check", ecdsa, true});
        // Only 3072- and 4096-bit moduli are judged; git takes it.
        expect({sshCommit(rsa2048, "rsa 2048 signed"), "ssh", std::nullopt, "badge-question-mark", rsa2048, true});
        // Signed, then its message changed: written over the signed one.
        const std::string signedOnce = sshCommit(ed, "tampered after signing");
        std::string text = work_->git({"cat-file", "commit", signedOnce});
        text[text.rfind("tampered")] = 'T';
        const std::string tampered = writeOnTop(text);
        expect({tampered, "ssh", false, "badge-x", ed, false});
        // Hash names git does not take, signed over the fixed bytes they
        // leave in the signed data, which fit any commit.
        for (const char* hash : {"md5", "SHA512"})
            expect({withSignature(test::fixedBytesSshsig(ed, hash), std::string(hash) + " over fixed bytes"), "ssh",
                    false, "badge-x", ed, false});
        // sha256, which git's own signing never picks.
        test::writeFile(home_ + "/payload", commitText("sha256 signed"));
        runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "git", "-O", "hashalg=sha256", "-f", ed,
                    home_ + "/payload"});
        expect({withSignature(test::readFile(home_ + "/payload.sig"), "sha256 signed"), "ssh", true, "badge-check",
                ed, true});
        std::filesystem::remove(home_ + "/payload.sig");
        // A signature in another namespace than git's.
        test::writeFile(home_ + "/payload", "data");
        runCommand({"ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f", ed, home_ + "/payload"});
        expect({withSignature(test::readFile(home_ + "/payload.sig"), "file namespace"), "unrecognized",
                std::nullopt, "lock-open"});
        // Armor whose data the reader stops in: a stray character, a length
        // of 4 GiB.
        expect({withSignature("-----BEGIN SSH SIGNATURE-----\nU1NI*0lHAAAAAQ==\n-----END SSH SIGNATURE-----\n",
                              "stray character"),
                "unrecognized", std::nullopt, "lock-open"});
        expect({withSignature("-----BEGIN SSH SIGNATURE-----\n" +
                                  base64Encode(std::string("SSHSIG\0\0\0\1\xff\xff\xff\xff", 14) + "key") +
                                  "\n-----END SSH SIGNATURE-----\n",
                              "length of 4 GiB"),
                "unrecognized", std::nullopt, "lock-open"});
        // OpenPGP by a key no build trusts: shown, not judged.
        runCommand({"git", "-C", work_->path(), "-c", "user.signingkey=" + pgpKeyId_, "commit", "-q",
                    "--allow-empty", "-S", "-m", "gpg signed"},
                   "", env_);
        expect({work_->head(), "pgp", std::nullopt, "badge-question-mark", "", true});
        expect({work_->commit("unsigned again"), "none", std::nullopt, ""});
    }
    static void TearDownTestSuite() {
        runCommand({"gpgconf", "--kill", "gpg-agent"}, "", env_, false);
        delete server_;
        delete work_;
        delete dir_;
    }

    static void expect(Expected e) { commits_.push_back(std::move(e)); }

    // A new ssh-keygen key, added to the allowed signers; its private file.
    static std::string key(const std::string& name, const std::vector<std::string>& type) {
        const std::string path = home_ + "/" + name;
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "ada@example.org", "-f", path};
        argv.insert(argv.end(), type.begin(), type.end());
        runCommand(argv);
        test::writeFile(allowed_, test::readFile(allowed_) + "ada@example.org " +
                                      trimmed(test::readFile(path + ".pub")) + "\n");
        return path;
    }
    static std::string sshCommit(const std::string& key, const std::string& message) {
        runCommand({"git", "-C", work_->path(), "-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "commit",
                    "-q", "--allow-empty", "-S", "-m", message},
                   "", env_);
        return work_->head();
    }
    // Commit text written as an object and made the branch's tip.
    static std::string writeOnTop(const std::string& text) {
        test::writeFile(home_ + "/commit.txt", text);
        const std::string id = trimmed(work_->git({"hash-object", "-t", "commit", "-w", home_ + "/commit.txt"}));
        work_->git({"update-ref", "HEAD", id});
        return id;
    }
    // The text of an unsigned commit on the tip: what a signature of the
    // commit withSignature makes must cover.
    static std::string commitText(const std::string& message, const std::string& gpgsigHeader = "") {
        const std::string tip = work_->head();
        return "tree " + trimmed(work_->git({"rev-parse", tip + "^{tree}"})) + "\nparent " + tip +
               "\nauthor Ada <ada@example.org> 1704067200 +0000\n"
               "committer Ada <ada@example.org> 1704067200 +0000\n" +
               gpgsigHeader + "\n" + message + "\n";
    }
    // A commit on the tip whose gpgsig header holds `armor`.
    static std::string withSignature(const std::string& armor, const std::string& message) {
        std::string value;
        for (char c : trimmed(armor)) {
            value += c;
            if (c == '\n') value += ' ';
        }
        return writeOnTop(commitText(message, "gpgsig " + value + "\n"));
    }

    static bool gitVerifies(const std::string& id) {
        return runCommand({"git", "-C", work_->path(), "-c", "gpg.ssh.allowedSignersFile=" + allowed_,
                           "verify-commit", id},
                          "", env_, false)
                   .status == 0;
    }
    static std::string validWord(const std::optional<bool>& v) { return !v ? "null" : *v ? "true" : "false"; }

    uint16_t port() const { return server_->port(); }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::FixtureRepo* work_ = nullptr;
    static inline test::OwnedServer* server_ = nullptr;
    static inline std::map<std::string, std::string> env_;
    static inline std::string allowed_, pgpKeyId_;
    static inline std::string home_;  // the fixture's folder
    static inline std::vector<Expected> commits_;
};

TEST_F(SignatureE2E, GitAgreesWithTheFixture) {
    for (const Expected& e : commits_) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(gitVerifies(e.id), e.gitVerifies);
    }
}

TEST_F(SignatureE2E, CommitJsonCarriesTheVerdictAndTheBlobs) {
    static const std::regex sshMember(
        R"re(,"signature":\{"ssh":\{"publickey":"([^"]*)","hash_algorithm":"([^"]*)","signature":"([^"]*)","valid":(true|false|null)\}\},"message":)re");
    static const std::regex pgpMember(
        R"re(,"signature":\{"pgp":\{"packet_length":\d+,"version":4,"type_id":"binary","material":\{"rsa_encrypt_or_sign":"[^"]*"\},"hash_algorithm":"sha2_\d+","keyid":"([0-9A-F]{16})","creation_time":"[^"]*","signed_hash_value_prefix":"[0-9a-f]{4}","pubkey":null,"valid":null\}\},"message":)re");
    for (const Expected& e : commits_) {
        SCOPED_TRACE(e.id);
        test::HttpReply r = test::httpGet(port(), "/open/commit/" + e.id + ".json");
        ASSERT_EQ(r.status, 200);
        const std::string raw = work_->git({"cat-file", "commit", e.id});
        std::smatch m;
        if (e.tag == "none" || e.tag == "unrecognized") {
            EXPECT_NE(r.body.find(",\"signature\":{\"" + e.tag + "\":{}},\"message\":"), std::string::npos) << r.body;
        } else if (e.tag == "pgp") {
            ASSERT_TRUE(std::regex_search(r.body, m, pgpMember)) << r.body.substr(0, 2000);
            EXPECT_EQ(m[1], pgpKeyId_);
        } else {
            ASSERT_TRUE(std::regex_search(r.body, m, sshMember)) << r.body.substr(0, 2000);
            EXPECT_EQ(m[4], validWord(e.valid));
            // Binary blobs as escapes, every byte of them.
            const std::string publickey = m[1], hash = m[2], signature = m[3];
            EXPECT_TRUE(std::regex_match(publickey, std::regex(R"((\\u00[0-9a-f]{2})+)")));
            EXPECT_TRUE(std::regex_match(signature, std::regex(R"((\\u00[0-9a-f]{2})+)")));
            const std::string pub = trimmed(test::readFile(e.key + ".pub"));
            const std::string b64 = pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1);
            EXPECT_EQ(jsonBytes(publickey), *base64Decode(b64));
            std::string armor = armorOf(raw);
            armor = armor.substr(armor.find('\n') + 1);
            armor = armor.substr(0, armor.find("-----END"));
            std::string body;
            for (char c : armor)
                if (c != '\n') body += c;
            const std::string blob = *base64Decode(body);
            EXPECT_EQ(jsonBytes(signature), sshsigField(blob, 7));
            EXPECT_EQ(hash, sshsigField(blob, 6));
        }
        // The header value itself, as the commit holds it.
        std::string gpgsig = armorOf(raw);
        if (!gpgsig.empty()) gpgsig.pop_back();
        std::string want;
        for (size_t i = 0; i < gpgsig.size(); ++i) want += gpgsig[i] == '\n' ? std::string("\\n ") : std::string(1, gpgsig[i]);
        EXPECT_NE(r.body.find(",\"gpgsig\":\"" + want + "\",\"signature\":"), std::string::npos);
        // A JSON reader takes the whole answer.
        const std::string file = dir_->sub("c.json");
        test::writeFile(file, r.body);
        EXPECT_EQ(runCommand({test::kPython, "-c",
                              "import json,sys; d=json.load(open(sys.argv[1])); print(','.join(d['signature']))",
                              file})
                      .out,
                  e.tag + "\n");
    }
}

TEST_F(SignatureE2E, CommitPageShowsTheKeyAndTheVerdict) {
    static const std::regex row(
        R"re(<tr><td>signature</td><td><img src="/-/npm/lucide-static@0\.577\.0/icons/([a-z-]+)\.svg"[^>]*><span>([^<]*)</span></td></tr>)re");
    for (const Expected& e : commits_) {
        SCOPED_TRACE(e.id);
        test::HttpReply r = test::httpGet(port(), "/open/commit/" + e.id);
        ASSERT_EQ(r.status, 200);
        std::smatch m;
        if (e.tag == "none") {
            EXPECT_EQ(r.body.find("<tr><td>signature</td>"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(std::regex_search(r.body, m, row));
        EXPECT_EQ(m[1], e.icon);
        if (e.tag == "unrecognized") {
            EXPECT_EQ(m[2], " Commit is signed but in an unrecognized format.");
        } else if (e.tag == "pgp") {
            EXPECT_EQ(m[2], " Signed by PGP key " + pgpKeyId_);
        } else {
            // The fingerprint as ssh-keygen prints it: "bits SHA256:... comment (type)".
            const std::string listed = runCommand({"ssh-keygen", "-lf", e.key + ".pub"}).out;
            const std::string fingerprint = listed.substr(listed.find(' ') + 1, listed.find(' ', listed.find(' ') + 1) -
                                                                                   listed.find(' ') - 1);
            ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << listed;
            EXPECT_EQ(m[2], " Signed by SSH key " + fingerprint);
        }
    }
}

TEST_F(SignatureE2E, LogRowsCarryTheIcons) {
    test::HttpReply r = test::httpGet(port(), "/open/log/");
    ASSERT_EQ(r.status, 200);
    // The signature cell, then the cell that links the commit.
    static const std::regex cell(
        R"re(<td>(?:<img src="/-/npm/lucide-static@0\.577\.0/icons/([a-z-]+)\.svg"[^>]*>)?</td><td><a class="usa-link" href="/open/commit/([0-9a-f]{40})">)re");
    std::map<std::string, std::string> icons;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), cell), end; it != end; ++it)
        icons[(*it)[2]] = (*it)[1];
    ASSERT_EQ(icons.size(), commits_.size()) << r.body;
    for (const Expected& e : commits_) {
        SCOPED_TRACE(e.id);
        ASSERT_TRUE(icons.count(e.id));
        EXPECT_EQ(icons[e.id], e.icon);
    }
}

}  // namespace
}  // namespace mk
