// git_access.h: HTTP Basic access of Git clients to private repositories.
//
// Git over HTTP calls git_proto_access_private for every request whose pull
// or push level is private and serves it only when it returns nothing.
//
// The credentials are HTTP Basic: "Basic " (exactly) and the padded Base64
// of "<user name>:<token>". Every user of that name is tried, in id order,
// and each of their tokens oldest first; the first token that verifies is
// recorded as used ("Last Used" on the settings page) and then decides:
// the administrator or the repository's owner passes, anybody else gets
// 403. No verifying token: 401 with "www-authenticate: Basic".
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct BasicCredentials {
    std::string_view user;
    std::string_view token;  // up to a second ":", if any
};
// The credentials of an "authorization" value, decoded into `mem`; none for
// a missing header, another scheme, bad Base64 or no ":".
std::optional<BasicCredentials> parseBasicCredentials(std::pmr::memory_resource& mem,
                                                      std::optional<std::string_view> header);

// Nothing: access granted. HttpNoOp: a 401 or 403 answer has been written.
// Anything else: passed up to the frame.
Status git_proto_access_private(Request& request, Writer& body, std::pmr::memory_resource& mem,
                                const Repository& row, Response& response);

// "www-authenticate: Basic", status 401 and its status text; HttpNoOp (or
// the header's error).
Status fail_unauthorized(Writer& body, Response& response);

}  // namespace mk
