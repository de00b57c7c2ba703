// new_repo.h: the pieces of making a repository from the site's form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/response.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Whether a posted name is one the server can hold and reach: only ASCII
// letters, digits, "-", ".", "_" and "/"; not "-"; not beginning with
// ".well-known"; no "." or ".." segment (the address would walk
// elsewhere); and a first segment that is neither "-" (the site's pages)
// nor "robots.txt" (the router answers every path below it). Empty
// segments are left to the map's freedom check, which refuses them as
// taken.
bool repoNameAllowed(std::string_view name);

// Runs `argv` in the directory `dirFd` (both streams piped, 1 MiB each).
// Success writes nothing. A non-zero exit answers the request: status 500,
// "500 Internal Server Error\n{ a, b } failed, stderr: <stderr>\n", and
// `answered()`. A spawn error is passed up.
Status wwwExec(Writer& body, Response& response, int dirFd, const std::vector<std::string>& argv);

}  // namespace mk
