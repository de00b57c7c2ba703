// commit_fixture.cc: the history of commit_fixture.h.
#include "testlib/commit_fixture.h"

namespace mk::test {

namespace {

// Stages `content` as a blob at `rel` with `mode` ("100644", "120000"),
// whatever the work tree holds.
void stage(const FixtureRepo& repo, const std::string& rel, const std::string& mode, const std::string& content) {
    // The content travels as $0, so the shell never parses it, and '%s' neither expands it nor
    // adds a line feed. hash-object stores the blob and prints its id.
    const std::string blob = trimmed(runCommand({"sh", "-c", "printf '%s' \"$0\" | git hash-object -w --stdin", content},
                                                repo.path(), FixtureRepo::gitEnv())
                                         .out);
    repo.git({"update-index", "--add", "--cacheinfo", mode + "," + blob + "," + rel});
}

}  // namespace

// Makes seven commits, each building on the index the one before left; `commits` receives them in
// the order made, the merge sixth.
CommitFixture makeCommitFixture(const FixtureRepo& repo) {
    CommitFixture f;
    // 286 bytes in all, yet no single component exceeds the usual limit of 255.
    f.longPath = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f') + ".txt";
    repo.write("a.txt", "one\ntwo\nthree\n");
    repo.write("dir/b.txt", "b\n");
    repo.write("keep/x.c", "int x;\n");
    repo.write("sp ace/in side.txt", "blank\n");
    repo.write("<&\">.txt", "markup\n");
    repo.write("-dash.txt", "dash\n");
    repo.write("--output=x", "not an option\n");
    repo.write("back\\slash.txt", "backslash\n");
    repo.write(f.longPath, "long\n");
    stage(repo, "tab\tname.txt", "100644", "tab\n");
    stage(repo, "line\nfeed.txt", "100644", "line feed\n");
    stage(repo, "mode.sh", "100644", "echo\n");
    stage(repo, "to-link", "100644", "target text\n");
    stage(repo, "becomes-dir", "100644", "file\n");
    stage(repo, "a-b", "100644", "prefix\n");
    writeAwkwardFiles(repo, "names/");
    f.root = repo.commit("root <b>&amp;</b>\n\nfirst \"body\"");
    f.commits.push_back(f.root);

    // Content, mode, type and deletion, with a binary and a submodule.
    repo.write("a.txt", "one\n2\nthree\nfour");
    // Same content as before, so the blob id stays and only the mode differs.
    stage(repo, "mode.sh", "100755", "echo\n");
    // A symbolic link's blob holds its target path.
    stage(repo, "to-link", "120000", "a.txt");
    repo.git({"rm", "-q", "--cached", "dir/b.txt"});
    // The explicit length is needed because the literal begins with a NUL.
    repo.write("bin.dat", std::string("\x00\x01\x02\xff binary\x00", 12));
    repo.gitlink("sub", f.root);
    repo.write("names/sp ace.txt", "changed\n");
    repo.write("names/bad\xff\xfe.txt", "changed\n");
    repo.write("tab\tname.txt", "tab changed\n");
    repo.write("<&\">.txt", "markup changed\n");
    f.commits.push_back(repo.commit("change everything"));

    // A file becomes a folder; a folder "a" beside the file "a-b".
    repo.git({"rm", "-q", "--cached", "becomes-dir"});
    // The index cannot hold a file and a path below it, so the file entry had to go first. stage()
    // never wrote becomes-dir to the work tree, so the folder's name is free.
    repo.write("becomes-dir/inner.txt", "inner\n");
    // Git orders a folder as if its name ended in "/", so "a-b" comes before "a" here, though a
    // plain comparison of names says otherwise.
    repo.write("a/z.txt", "z\n");
    repo.gitlink("sub", f.commits.back());
    std::string big;
    for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + "\n";
    repo.write("big.txt", big);
    f.commits.push_back(repo.commit("file to folder\n"));

    // A side branch merged without fast-forward.
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "side\n");
    f.commits.push_back(repo.commit("side"));
    repo.git({"checkout", "-q", "main"});
    std::string big2 = big;
    // Changes one line and adds another in the middle of 400, far from both ends.
    big2.replace(big2.find("line 200\n"), 9, "LINE 200\nextra\n");
    repo.write("big.txt", big2);
    repo.write("-dash.txt", "dash changed\n");
    // Main now has a commit that side lacks, in files side left alone, so the merge has two real
    // parents and no conflict.
    f.commits.push_back(repo.commit("main side"));
    f.merge = repo.merge("side", "1704153600 +0000");
    f.commits.push_back(f.merge);

    // Symbolic link back to a file; a deleted folder.
    stage(repo, "to-link", "100644", "a file again\n");
    repo.git({"rm", "-q", "-r", "--cached", "keep"});
    f.commits.push_back(repo.commit("link to file"));
    return f;
}

std::string diffOldSide(const FixtureRepo& repo, const std::string& commit) {
    // A root commit has no ^1, so rev-parse fails quietly and the fallback is used. An unknown
    // commit takes the same path.
    CommandResult r = repo.gitResult({"rev-parse", "--verify", "-q", commit + "^1"});
    return r.status == 0 ? trimmed(r.out) : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

// " a\nb\n c" gives " a\n c\n": a last line without a line feed gains one, and empty lines are
// dropped.
std::string blankLedLines(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (text[at] == ' ') out += text.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

// A NUL ends a field, so a final one adds no empty field, while two in a row give one.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nul = text.find('\0', at);
        if (nul == std::string::npos) nul = text.size();
        out.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

}  // namespace mk::test
