// domain_to_ascii.cc: a special URL's host through IDNA processing.
#include "support/domain_to_ascii.h"

#include <new>

#include "support/idna.h"
#include "support/memory.h"

namespace mk {

Result<std::pmr::string> domainToAscii(std::pmr::memory_resource* mem, std::string_view domain) {
    auto ascii = idnaToAscii(domain);
    // Any failure other than running out of memory becomes InvalidURL, which keeps the caller to
    // two errors.
    if (!ascii) return ascii.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidURL;
    // Copying into `mem` may throw when it allocates.
    return catchOutOfMemory([&]() -> Result<std::pmr::string> {
        return std::pmr::string(*ascii, mem);
    });
}

}  // namespace mk
