// https.cc: the HTTPS client over libcurl (OpenSSL flavour). Every rule of
// https.h is set here explicitly rather than trusted to libcurl's defaults.
#include "support/https.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "support/fd.h"
#include "support/process.h"

namespace mk {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct BodySink {
    std::string* out;
    size_t limit;
    bool tooLong = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    if (n > sink->limit - sink->out->size()) {
        sink->tooLong = true;
        return 0;  // makes libcurl stop the transfer
    }
    sink->out->append(data, n);
    return n;
}

Error errorFromCurl(CURL* curl, CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return Error::UnsupportedUriScheme;
        case CURLE_URL_MALFORMAT: return Error::InvalidURL;
        case CURLE_COULDNT_RESOLVE_HOST: return Error::UnknownHostName;
        case CURLE_OPERATION_TIMEDOUT: return Error::HttpTimeout;
        case CURLE_OUT_OF_MEMORY: return Error::OutOfMemory;
        case CURLE_FILESIZE_EXCEEDED: return Error::StreamTooLong;
        case CURLE_PEER_FAILED_VERIFICATION: return Error::TlsCertificateRejected;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return Error::TlsFailure;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: {
            long os = 0;
            if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os) == CURLE_OK && os != 0)
                return errorFromErrno(int(os));
            return code == CURLE_COULDNT_CONNECT ? Error::E_ECONNREFUSED : Error::HttpFailure;
        }
        default: return Error::HttpFailure;
    }
}

}  // namespace

std::string httpsUserAgent() {
    std::string_view version = buildVersion;
    while (version.ends_with('_')) version.remove_suffix(1);
    return "morvane.kevra/" + std::string(version);
}

Result<HttpsResponse> httpsRequest(const HttpsRequest& request) {
    const bool https = hasScheme(request.url, "https://");
    if (!https && !(request.allowPlainHttp && hasScheme(request.url, "http://"))) return Error::UnsupportedUriScheme;
    // libcurl is held to the one scheme the URL was checked for.
    const char* protocol = https ? "https" : "http";
    globalInit();

    // The header list must outlive the handle that refers to it.
    curl_slist* headers = nullptr;
    ScopeExit freeHeaders([&headers] { curl_slist_free_all(headers); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error::OutOfMemory;
    ScopeExit cleanup([curl] { curl_easy_cleanup(curl); });

    auto addHeader = [&headers](const char* line) -> bool {
        curl_slist* next = curl_slist_append(headers, line);
        if (next == nullptr) return false;
        headers = next;
        return true;
    };
    // Bodies are read as sent; libcurl's own Accept and Expect stay out.
    const std::string userAgent = "user-agent: " + httpsUserAgent();
    if (!addHeader("accept-encoding: identity") || !addHeader("Accept:") || !addHeader("Expect:") ||
        !addHeader(userAgent.c_str()))
        return Error::OutOfMemory;
    for (const std::string& h : request.headers)
        if (!addHeader(h.c_str())) return Error::OutOfMemory;

    HttpsResponse response;
    BodySink sink{&response.body, request.maxBody};

    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocol));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocol));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    // libcurl does not read these variables itself; OpenSSL-based tools do,
    // and operators (and tests) use them to trust their own CA.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        set(curl_easy_setopt(curl, CURLOPT_CAINFO, file));
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        set(curl_easy_setopt(curl, CURLOPT_CAPATH, dir));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeout.count())));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.totalTimeout.count())));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    set(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxBody)));
    if (request.method == HttpsMethod::Post) {
        set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        // Never a null pointer: libcurl would then read the body from stdin.
        const char* data = request.body.empty() ? "" : request.body.data();
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())));
    } else {
        set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    }
    if (request.basicAuth) {
        set(curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC)));
        set(curl_easy_setopt(curl, CURLOPT_USERNAME, request.basicAuth->user.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basicAuth->password.c_str()));
    }
    // A refused option means this libcurl cannot keep one of the rules
    // above; better no request than one that breaks them.
    if (!ok) return Error::HttpFailure;

    CURLcode rc = curl_easy_perform(curl);
    if (sink.tooLong) return Error::StreamTooLong;
    if (rc != CURLE_OK) return errorFromCurl(curl, rc);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status)) return Error::HttpRedirect;
    if (status < 100 || status > 999) return Error::HttpFailure;
    response.status = uint16_t(status);
    return response;
}

}  // namespace mk
