// postgres.h: the PostgreSQL engine: a TCP connection that speaks protocol
// 3.0 and authenticates with SASL SCRAM-SHA-256 (or SCRAM-SHA-1). It runs no
// statements: every statement shape stops with "TODO" on this engine.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

struct PgConnection {
    FileDesc socket;
};

// Connects to `database-url` (postgresql://user:password@host:port/dbname)
// and authenticates. An ErrorResponse from the server is logged field by
// field and ends the process with status 1. The server must prove it knows
// the password (its signature is checked) and must extend our nonce.
Result<PgConnection> connectPostgres(std::string_view url);

// Whether `url` has the form connectPostgres needs, without connecting: the
// URI parser's error, or InvalidURL without a host or a database name.
Status checkPostgresUrl(std::string_view url);

// The upper bound on the PBKDF2 iteration count a server may ask for; more
// would let a hostile server keep start-up busy for hours.
inline constexpr uint32_t kMaxScramIterations = 10'000'000;

}  // namespace mk
