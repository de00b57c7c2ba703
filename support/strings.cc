#include "support/strings.h"

namespace mk {

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) out.append(b.substr(1));
    else if (aSlash || bSlash) out.append(b);
    else {
        out.push_back('/');
        out.append(b);
    }
    return out;
}

}  // namespace mk
