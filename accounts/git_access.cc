#include "accounts/git_access.h"

#include <algorithm>

#include "accounts/access.h"
#include "accounts/recent.h"
#include "accounts/tokens.h"
#include "accounts/verify_gate.h"
#include "storage/model.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/encode.h"
#include "tracing/trace.h"

namespace mk {

std::optional<BasicCredentials> parseBasicCredentials(std::pmr::memory_resource& mem,
                                                      std::optional<std::string_view> header) {
    // Only the exact scheme spelling: "basic " or "Basic  " are refused.
    if (!header || header->size() < 6 || !header->starts_with("Basic ")) return std::nullopt;
    std::string_view text = header->substr(6);
    Result<size_t> size = base64DecodedLength(text, Base64Padding::Padded);
    if (!size.ok()) return std::nullopt;
    char* buf = static_cast<char*>(mem.allocate(*size ? *size : 1, 1));
    Result<size_t> n = base64DecodeInto(text, Base64Padding::Padded, std::span<char>(buf, *size));
    if (!n.ok()) return std::nullopt;
    std::string_view decoded(buf, *n);
    size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = decoded.substr(colon + 1);
    // A second colon ends the token; what follows it is ignored.
    return BasicCredentials{decoded.substr(0, colon), rest.substr(0, rest.find(':'))};
}

namespace {

// What a remembered credential stands for: the user it signed in, the
// token row that verified it and the digest of that row's hash, so that a
// row revoked meanwhile (by this process or another on the same database),
// or another row given its id, never passes for it.
struct RememberedToken {
    uint64_t user = 0;
    uint64_t token = 0;
    Sha256Digest secret{};
};

RecentDigests<RememberedToken>& remembered() {
    static RecentDigests<RememberedToken> memory(kRememberedCredentialsMax, kRememberCredential);
    return memory;
}

VerifyGate& verifyGate() {
    static VerifyGate gate(1);
    return gate;
}

Result<Sha256Digest> credentialKey(const BasicCredentials& cred) {
    Digester d = TRY(Digester::start(DigestKind::Sha256));
    d.update(cred.user);
    d.update(":");
    d.update(cred.token);
    DigestValue v = TRY(d.finish());
    Sha256Digest out{};
    std::copy_n(v.bytes.begin(), out.size(), out.begin());
    return out;
}

bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) {
    return constantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                             std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct Match {
    const User* user = nullptr;
    uint64_t token = 0;
};

// The user and token row a remembered credential stands for, when both are
// still as they were.
Result<std::optional<Match>> rememberedMatch(const Sha256Digest& key, const std::pmr::vector<User>& users,
                                             std::pmr::memory_resource& mem) {
    std::optional<RememberedToken> hit = remembered().find(key);
    if (!hit) return std::optional<Match>();
    for (const User& user : users) {
        if (user.id != hit->user) continue;
        std::optional<PersonalToken> row = TRY(byKeyPersonalTokens(hit->token, &mem));
        if (row && row->agent == user.id && sameDigest(TRY(sha256(row->secret)), hit->secret))
            return std::optional<Match>(Match{&user, row->id});
    }
    forgetRememberedToken(hit->token);
    return std::optional<Match>();
}

// The token verified: recorded as used before the owner test, so a
// refused push still shows on the settings page as the token's last use.
// The record is bookkeeping, never a condition of the work it records: a
// database that cannot take it (its disk full, its write lock held past
// the wait) has told why, and the clone or push goes on without it.
Result<GitAccess> decide(const Match& m, uint64_t owner) {
    (void)updatePersonalTokensLastUpdated(m.token, nowInZone());
    if (isAdminOrRepoOwner(m.user, static_cast<int64_t>(owner))) return GitAccess::Granted;
    return GitAccess::Forbidden;
}

}  // namespace

void forgetRememberedToken(uint64_t tokenId) {
    remembered().forgetIf([&](const RememberedToken& t) { return t.token == tokenId; });
}

Result<GitAccess> gitAccessPrivate(std::pmr::memory_resource& mem, std::optional<std::string_view> authorization,
                                   uint64_t owner) {
    std::optional<BasicCredentials> cred = parseBasicCredentials(mem, authorization);
    if (!cred) return GitAccess::Unauthorized;
    // Names come from the identity providers and are not unique: each user
    // of the name is tried in id order, or some of them could never push.
    std::pmr::vector<User> users = TRY(byKeyAllUsersName(cred->user, &mem));
    if (users.empty()) return GitAccess::Unauthorized;
    const Sha256Digest key = TRY(credentialKey(*cred));
    if (std::optional<Match> m = TRY(rememberedMatch(key, users, mem))) return decide(*m, owner);

    // The rows this token can be: those carrying its tag, and those from
    // before tags, which any token could be.
    const auto tag = TRY(tokenLookupTag(cred->token));
    const std::string_view tagText(tag.data(), tag.size());
    struct Candidate {
        const User* user;
        PersonalToken token;
    };
    std::pmr::vector<Candidate> candidates(&mem);
    for (const User& user : users) {
        std::pmr::vector<PersonalToken> tokens = TRY(byKeyAllPersonalTokens(user.id, &mem));
        for (PersonalToken& token : tokens) {
            if (!token.lookup.empty() && !constantTimeEqual(token.lookup, tagText)) continue;
            candidates.push_back(Candidate{&user, std::move(token)});
        }
    }
    if (candidates.empty()) return GitAccess::Unauthorized;

    VerifyGate::Turn turn =
        TRY(verifyGate().enter(cred->user, std::chrono::steady_clock::now() + kVerifyWaitMax));
    // Another request of the same clone may have verified it meanwhile.
    if (std::optional<Match> m = TRY(rememberedMatch(key, users, mem))) {
        turn.release();
        return decide(*m, owner);
    }
    for (const Candidate& c : candidates) {
        if (!TRY(verifyToken(cred->token, c.token.secret))) continue;
        turn.release();
        // A row from before tags gets its tag, so that the next sign-in
        // finds it without trying the others; not written, it is found as
        // now, and tagged at a later sign-in.
        if (c.token.lookup.empty()) (void)updatePersonalTokensLookup(c.token.id, tagText);
        remembered().put(key, RememberedToken{c.user->id, c.token.id, TRY(sha256(c.token.secret))});
        return decide(Match{c.user, c.token.id}, owner);
    }
    return GitAccess::Unauthorized;
}

}  // namespace mk
