// domain_to_ascii.cc: ASCII-only domain to ASCII. Internationalised names
// (mapping, normalisation, Punycode) replace the body of domainToAscii.
#include "support/domain_to_ascii.h"

#include <new>

namespace mk {

Result<std::pmr::string> domainToAscii(std::pmr::memory_resource* mem, std::string_view domain) {
    try {
        std::pmr::string out(mem);
        out.reserve(domain.size());
        size_t labelStart = 0;
        for (size_t i = 0; i <= domain.size(); ++i) {
            if (i < domain.size() && domain[i] != '.') {
                char c = domain[i];
                if (static_cast<unsigned char>(c) >= 0x80) return Error::InvalidURL;
                out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
                continue;
            }
            // An "xn--" label would have to be decoded and checked as
            // Unicode, which this build cannot do yet: refuse rather than
            // pass an unchecked label on.
            if (std::string_view(out).substr(labelStart).starts_with("xn--")) return Error::InvalidURL;
            if (i < domain.size()) out.push_back('.');
            labelStart = out.size();
        }
        return out;
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
}

}  // namespace mk
