// git_access.h: HTTP Basic access of Git clients to private repositories.
//
// Git over HTTP calls git_proto_access_private for every request whose pull
// or push level is private and serves it only when it returns nothing.
//
// First cut: personal tokens do not exist yet, so no credentials can be
// right and every request is asked for them (401, "www-authenticate:
// Basic"). The token check replaces the body without changing this
// interface.
#pragma once

#include <memory_resource>

#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Nothing: access granted. HttpNoOp: a 401 or 403 answer has been written.
// Anything else: passed up to the frame.
Status git_proto_access_private(Request& request, Writer& body, std::pmr::memory_resource& mem,
                                const Repository& row, Response& response);

// "www-authenticate: Basic", status 401 and its status text; HttpNoOp (or
// the header's error).
Status fail_unauthorized(Writer& body, Response& response);

}  // namespace mk
