// https.h: the one HTTPS client of the server, for the identity provider's
// discovery, token and userinfo requests and for the trace export.
//
// One call makes one exchange on a fresh connection and returns the status
// and the whole body. The rules every request follows:
//   - https only: any other scheme is refused before a connection is made,
//     so an address taken from a reply can never reach a file or another
//     protocol;
//   - TLS 1.2 or newer, with the peer's certificate and host name verified
//     against the system's trusted roots, or against SSL_CERT_FILE and
//     SSL_CERT_DIR when those variables are set;
//   - no proxy, whatever the environment says;
//   - redirects are not followed: a 301, 302, 303, 307 or 308 answer is the
//     error HttpRedirect;
//   - "accept-encoding: identity", no Accept header and an empty Expect;
//   - "user-agent: " and httpsUserAgent(): services such as GitHub's API
//     refuse a request that does not say what sent it;
//   - a body longer than `maxBody` is StreamTooLong (exactly `maxBody` bytes
//     is fine);
//   - bounded time: `connectTimeout` for the connection and TLS handshake,
//     `totalTimeout` for the whole exchange; expiry is HttpTimeout.
//
//   HttpsRequest req;
//   req.url = "https://auth.example.org/.well-known/openid-configuration";
//   req.maxBody = 5 * 1024 * 1024;
//   HttpsResponse res = TRY(httpsRequest(req));
//   if (res.status != 200) ...
//
// Errors: UnsupportedUriScheme (not https, or not http/https with
// allowPlainHttp), InvalidURL (libcurl cannot use
// the address), UnknownHostName, the errno of a failed connection
// (ECONNREFUSED, ...), TlsFailure (handshake), TlsCertificateRejected (the
// peer's certificate does not verify), HttpRedirect, HttpTimeout,
// StreamTooLong, HttpFailure (any other transfer failure), OutOfMemory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

enum class HttpsMethod : uint8_t { Get, Post };

struct HttpsBasicAuth {
    std::string user;
    std::string password;
};

struct HttpsRequest {
    HttpsMethod method = HttpsMethod::Get;
    std::string url;
    // Sent with POST; a GET has no body.
    std::string_view body;
    // Extra request headers, each "name: value" without CRLF.
    std::vector<std::string> headers;
    std::optional<HttpsBasicAuth> basicAuth;
    size_t maxBody = 1024 * 1024;
    // Also accept plain http:// (for a trace collector on the operator's own
    // network). Off by default: the identity provider is reached over https
    // only. With it, https URLs keep every TLS rule above.
    bool allowPlainHttp = false;
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{60'000};
};

struct HttpsResponse {
    uint16_t status = 0;
    std::string body;
};

// "morvane.kevra/" and the build version, without the version's padding.
std::string httpsUserAgent();

// Makes the exchange described by `request`. Safe to call from any thread;
// each call has its own connection.
Result<HttpsResponse> httpsRequest(const HttpsRequest& request);

}  // namespace mk
