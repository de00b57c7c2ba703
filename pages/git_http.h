// git_http.h: Git's smart HTTP protocol for one repository, through
// git-http-backend run as a CGI program.
//
// handler_git checks access (push or fetch, decided on the very path and
// query the backend gets), builds the backend's environment from nothing,
// tells a client that asks to be told before it sends its body ("expect:
// 100-continue") to go ahead, and then runs one poll loop over the client
// socket, the backend's stdin, stdout and stderr: the request body (by
// content-length, or decoded from the chunked coding git uses for large
// pushes) goes in as it arrives, the backend's output goes to a private
// temporary file, its error text is kept up to 1 MiB for the log. Only when
// the backend has exited with 0 are its CGI headers applied (its "Status"
// becomes the answer's status) and the rest of the output copied into the
// response body; then the map is rebuilt.
//
// Each run of the backend takes a costly place (support/costly.h) before
// the client sends its body, and gives it back while the relay waits on the
// client alone. A step answered while more of its transfer is due (the ref
// listing, upload-pack's answers before the one with the pack) keeps its
// place as a claim for the client's next request of that transfer. A ref listing follows a HEAD the map missed, as the pages
// that read HEAD do (followHeadSeen).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "repo/repo_map.h"
#include "server/path.h"
#include "server/request.h"
#include "server/response.h"
#include "support/run.h"

namespace mk {

// Its two callers (the router, for a segment ending ".git", and the
// repository table, for a Git client) record the route "/{repo}.git" first.
Status handler_git(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                   RepoEntry& entry, PathIterator& path);

// True when the request asks for receive-pack (a push) in any way the
// backend could read it: the last path segment or the query names it.
bool isPushRequest(std::string_view pathInfo, std::string_view query);

// The backend's termination as the log says it, in words: "exited with
// status 1", "killed by signal SIGPIPE", "stopped by signal SIGSTOP".
std::string formatTerm(const Term& term);

// Applies the CGI header block at the start of `output` to `response`:
// "Status" sets the status (a code outside the table becomes 502),
// "Content-Length" is dropped (the frame writes its own), other names are
// lower-cased and added. Returns the offset where the body begins (the
// whole output when it has no empty line).
Result<size_t> applyCgiHeaders(std::string_view output, Response& response);

// Follows an upload-pack answer far enough to tell whether it carries the
// pack: the last answer of a clone or fetch, after which no request of the
// transfer is due. The pack comes in a section of its own ("packfile") in
// the protocol's version 2, on side-band 1 after the acknowledgments in the
// first version, or bare where the next line's length would stand. Any
// other answer (the refs, acknowledgments alone) leaves more to come; one
// that breaks the framing tells nothing, and is read no further.
class PackInAnswer {
  public:
    // Takes the answer's body bytes that come next.
    void feed(std::string_view bytes);
    bool found() const { return state_ == State::Found; }

  private:
    // As much of a line's data as tells: "\x01packfile\n" is the longest.
    static constexpr size_t kTell = 10;
    enum class State { Length, Data, Found, Lost };
    State state_ = State::Length;
    char length_[4] = {};
    size_t lengthHave_ = 0;
    size_t dataLeft_ = 0;
    std::string start_;
};

// Where git-http-backend lives: `git --exec-path` + "/git-http-backend",
// asked once.
Result<std::string> gitHttpBackendPath();

}  // namespace mk
