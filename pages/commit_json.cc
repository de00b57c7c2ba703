// commit_json.cc: the commit's JSON form.
#include "pages/commit_json.h"

#include "signatures/json.h"

namespace mk {

namespace {

// Keeps three states apart: an empty optional gives null, so a missing verdict never reads as
// false. The words are bare JSON literals, so the caller writes them without quoting.
std::string_view validWord(const std::optional<bool>& valid) {
    if (!valid) return "null";
    return *valid ? "true" : "false";
}

}  // namespace

Status writeJsonSignature(Writer& w, const CommitSignature& signature) {
    if (std::holds_alternative<NoSignature>(signature)) return w.write("{\"none\":{}}");
    if (std::holds_alternative<UnrecognizedSignature>(signature)) return w.write("{\"unrecognized\":{}}");
    if (const auto* pgp = std::get_if<PgpSignature>(&signature)) {
        TRY(w.write("{\"pgp\":"));
        TRY(writeJsonPgpSignature(w, *pgp));
        return w.write("}");
    }
    // The other kinds have returned by now. A new alternative in the variant needs its own branch
    // above, or std::get throws here.
    const auto& ssh = std::get<SshSignature>(signature);
    TRY(w.write("{\"ssh\":{\"publickey\":"));
    TRY(writeJsonString(w, ssh.publickey));
    TRY(w.write(",\"hash_algorithm\":"));
    TRY(writeJsonString(w, ssh.hash_algorithm));
    TRY(w.write(",\"signature\":"));
    TRY(writeJsonString(w, ssh.signature));
    TRY(w.write(",\"valid\":"));
    TRY(w.write(validWord(ssh.valid)));
    // Closes both the inner "ssh" object and the outer one.
    return w.write("}}");
}

// The signature comes in beside the commit and is not compared with commit.gpgsig, so the caller
// must pass the pair that belongs together.
Status writeCommitJson(Writer& w, const git::Commit& commit, const CommitSignature& signature) {
    TRY(w.write("{\"tree\":"));
    TRY(writeJsonString(w, commit.tree.text()));
    TRY(w.write(",\"parents\":["));
    for (size_t i = 0; i < commit.parents.size(); ++i) {
        // The comma goes before every parent but the first: two parents give ["P","Q"], none gives
        // [].
        if (i != 0) TRY(w.write(","));
        TRY(writeJsonString(w, commit.parents[i].text()));
    }
    TRY(w.write("],\"author\":"));
    TRY(writeJsonUserAndAt(w, commit.author));
    TRY(w.write(",\"committer\":"));
    TRY(writeJsonUserAndAt(w, commit.committer));
    TRY(w.write(",\"gpgsig\":"));
    TRY(writeJsonString(w, commit.gpgsig));
    TRY(w.write(",\"signature\":"));
    TRY(writeJsonSignature(w, signature));
    TRY(w.write(",\"message\":"));
    TRY(writeJsonString(w, commit.message));
    return w.write("}");
}

}  // namespace mk
