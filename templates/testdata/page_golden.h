// page_golden.h: goldens of whole pages. What changes with the build is
// named by placeholders: @BUILD_VERSION@, and @href:PATH@ for the
// content-hashed address of a built-in file (it changes with the file).
#pragma once

#include <string>

#include "public/href.h"
#include "support/process.h"
#include "support/writer.h"
#include "testlib/testlib.h"

namespace mk::test {

inline std::string pageGolden(const char* name) {
    std::string g = readFile(std::string(MK_SOURCE_DIR) + "/templates/testdata/" + name);
    for (size_t at; (at = g.find("@BUILD_VERSION@")) != std::string::npos;)
        g.replace(at, 15, buildVersion);
    for (size_t at; (at = g.find("@href:")) != std::string::npos;) {
        const size_t end = g.find('@', at + 6);
        StringWriter href;
        if (!vimo__href(href, g.substr(at + 6, end - at - 6)).ok()) href.out = "(no such file)";
        g.replace(at, end + 1 - at, href.out);
    }
    return g;
}

}  // namespace mk::test
