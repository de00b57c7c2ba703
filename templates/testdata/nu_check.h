// nu_check.h: runs the Nu HTML checker (npm vnu-jar, on Java) over page
// files and keeps the findings that the markup could avoid.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testlib/testlib.h"

namespace mk::test {

struct NuResult {
    bool ran = false;       // the jar is there and said something about every file
    size_t findings = 0;    // every error line, the unavoidable ones included
    std::string avoidable;  // the error lines left, one per line
};

// What the pages cannot avoid: htmx's own attributes (hx-*, preload) and the
// search button's img, which has no src because the style sheet draws it.
inline bool nuFindingUnavoidable(std::string_view line) {
    return line.find("Attribute \xe2\x80\x9chx-") != std::string_view::npos ||
           line.find("Attribute \xe2\x80\x9cpreload\xe2\x80\x9d") != std::string_view::npos ||
           line.find("Element \xe2\x80\x9cimg\xe2\x80\x9d is missing one or more of the following attributes: "
                     "\xe2\x80\x9csrc\xe2\x80\x9d") != std::string_view::npos;
}

inline NuResult nuCheck(const std::vector<std::string>& files) {
    NuResult r;
    const std::string jar = std::string(MK_SOURCE_DIR) + "/node_modules/vnu-jar/build/dist/vnu.jar";
    if (!std::filesystem::exists(jar)) return r;
    std::vector<std::string> args = {"java", "-jar", jar, "--errors-only", "--stdout"};
    args.insert(args.end(), files.begin(), files.end());
    const CommandResult run = runCommand(args, "", {}, false);
    r.ran = run.status == 0 || run.status == 1;  // 1: it found errors
    const std::string out = run.out + run.err;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        ++r.findings;
        if (!nuFindingUnavoidable(line)) r.avoidable.append(line).append("\n");
    }
    return r;
}

}  // namespace mk::test
