#include "accounts/new_repo.h"

#include "server/guards.h"
#include "support/run.h"
#include "tracing/trace.h"

namespace mk {

bool repoNameAllowed(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '/';
        if (!ok) return false;
    }
    if (name == "-" || name == "robots.txt" || name.starts_with(".well-known")) return false;
    std::string_view rest = name;
    bool first = true;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg == "." || seg == "..") return false;
        if (first && (seg == "-" || seg == "robots.txt")) return false;
        first = false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

Status wwwExec(Writer& body, Response& response, int dirFd, const std::vector<std::string>& argv) {
    SpanScope span(MK_HERE);
    ChildSpec spec;
    spec.argv = argv;
    spec.cwdFd = dirFd;
    spec.cap = 1048576;
    ChildResult r = TRY(runChild(spec));
    if (r.term.success()) return {};
    response.status = 500;
    (void)writeStatusLine(body, 500);
    (void)body.write("{ ");
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) (void)body.write(", ");
        (void)body.write(argv[i]);
    }
    (void)body.write(" } failed, stderr: ");
    (void)body.write(r.err);
    (void)body.write("\n");
    return answered();
}

}  // namespace mk
