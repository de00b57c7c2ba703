// Conformance over the public example files: every example is rendered with
// raw HTML allowed (and the tag filter for the tag-filter examples) and
// compared with its HTML after normalisation. The renderer follows the 0.29
// era of the GFM dialect with its three extensions always on, so a few
// examples differ by design; each is listed below with its reason, and every
// other example must pass.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "markdown/markdown_testing.h"

namespace mk {
namespace {

using mdtest::Example;

struct Divergence {
    const char* file;
    int number;
    const char* reason;
};

// Reasons, shared by several examples each.
constexpr const char* kTaskList = "task list items are not built";
constexpr const char* kFootnotes = "footnotes are not built";
constexpr const char* kAutolinkExt = "extended autolinks are always on: text inside looks like a web address";
constexpr const char* kComments = "HTML comments follow the older rule (no \"--\" inside, no \"<!-->\")";
constexpr const char* kBlockNames = "\"textarea\" and \"search\" start no HTML block (the older lists)";
constexpr const char* kSymbols = "symbols (Sc, Sk, Sm, So) are not punctuation for the emphasis rules (the older rule)";
constexpr const char* kDigits = "numeric references of up to 8 digits are decoded (the later texts allow 7 decimal, 6 hex)";
constexpr const char* kNestedStrong = "\"****foo****\" nests strong in strong as CommonMark does; later GFM collapses it";
constexpr const char* kFolding = "labels match by simple lower-case mapping, not full case folding (U+1E9E)";

constexpr const char* kMailtoXmpp =
    "\"mailto:\" and \"xmpp:\" addresses are not extended autolinks (a later extension); their e-mail part is";
constexpr const char* kTableAfterText =
    "a table's header row is read from the whole paragraph above the delimiter row, not its last line";

const Divergence kDivergences[] = {
    {"spec.json", 28, kDigits},
    {"spec.json", 171, kBlockNames},
    {"spec.json", 354, kSymbols},
    {"spec.json", 540, kFolding},
    {"spec.json", 602, kAutolinkExt},
    {"spec.json", 606, kAutolinkExt},
    {"spec.json", 608, kAutolinkExt},
    {"spec.json", 611, kAutolinkExt},
    {"spec.json", 612, kAutolinkExt},
    {"spec.json", 625, kComments},
    {"spec.json", 626, kComments},
    {"gfm/spec.txt", 279, kTaskList},
    {"gfm/spec.txt", 280, kTaskList},
    {"gfm/spec.txt", 398, kNestedStrong},
    {"gfm/spec.txt", 426, kNestedStrong},
    {"gfm/spec.txt", 434, kNestedStrong},
    {"gfm/spec.txt", 435, kNestedStrong},
    {"gfm/spec.txt", 436, kNestedStrong},
    {"gfm/spec.txt", 473, kNestedStrong},
    {"gfm/spec.txt", 474, kNestedStrong},
    {"gfm/spec.txt", 475, kNestedStrong},
    {"gfm/spec.txt", 477, kNestedStrong},
    {"gfm/spec.txt", 610, kAutolinkExt},
    {"gfm/spec.txt", 614, kAutolinkExt},
    {"gfm/spec.txt", 616, kAutolinkExt},
    {"gfm/spec.txt", 619, kAutolinkExt},
    {"gfm/spec.txt", 620, kAutolinkExt},
    {"gfm/spec.txt", 644, kComments},
    {"gfm/spec.txt", 645, kComments},
    {"gfm/extensions.txt", 16, kTableAfterText},
    {"gfm/extensions.txt", 19, kMailtoXmpp},
    {"gfm/extensions.txt", 23, kFootnotes},
    {"gfm/extensions.txt", 24, kFootnotes},
    {"gfm/extensions.txt", 25, kFootnotes},
    {"gfm/extensions.txt", 28, kTaskList},
    {"gfm/extensions.txt", 29, kTaskList},
    {"gfm/extensions.txt", 30, kTaskList},
};

std::vector<Example> allExamples() {
    std::vector<Example> all = mdtest::loadSpecJson("spec.json");
    for (const char* f : {"gfm/spec.txt", "gfm/extensions.txt"}) {
        std::vector<Example> more = mdtest::loadSpecText(f);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

TEST(MarkdownConformance, EveryExamplePassesOrIsAListedDivergence) {
    std::vector<Example> all = allExamples();
    // 652 CommonMark examples, 672 GFM ones, 30 extension tests.
    ASSERT_EQ(all.size(), 652u + 672u + 30u);
    std::map<std::pair<std::string, int>, const char*> listed;
    for (const Divergence& d : kDivergences) {
        if (d.number > 0) listed[{d.file, d.number}] = d.reason;
    }
    std::map<std::string, std::pair<int, int>> figures;  // file -> passing, failing
    int unexpected = 0;
    for (const Example& e : all) {
        RenderOptions options;
        options.unsafe = true;
        // The extension tests run with every extension on, the tag filter
        // included.
        options.tagFilter = e.extension == "tagfilter" || e.file == "gfm/extensions.txt";
        std::string got = mdtest::render(e.markdown, options);
        // "<IGNORE>" marks an example that only has to render without
        // failing.
        bool pass = e.html == "<IGNORE>\n" ? !got.starts_with("ERROR")
                                             : mdtest::normalizeHtml(got) == mdtest::normalizeHtml(e.html);
        auto it = listed.find({e.file, e.number});
        if (pass) ++figures[e.file].first;
        else ++figures[e.file].second;
        if (pass && it != listed.end()) {
            ADD_FAILURE() << e.file << " example " << e.number << " is listed as a divergence but passes";
        }
        if (!pass && it == listed.end()) {
            ++unexpected;
            ADD_FAILURE() << e.file << " example " << e.number << " (" << e.section << ", " << e.extension
                          << ")\n--- markdown\n" << e.markdown << "--- expected\n" << e.html << "--- got\n" << got;
        }
    }
    for (const auto& [file, f] : figures) {
        std::printf("%s: %d passing, %d failing (listed)\n", file.c_str(), f.first, f.second);
    }
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace mk
