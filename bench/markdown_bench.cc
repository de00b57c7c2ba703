// markdown_bench.cc: speed of renderMarkdown (Google Benchmark).
//
//   cmake --build build --target markdown_bench && build/markdown_bench
//
// - Render/spec and Render/readme2MB: the GFM spec (216 KB) and a 2 MB
//   README made of it, rendered with the per-request allocator the server
//   uses; bytes per second is the input's size.
// - Cmark/spec and Cmark/readme2MB: Debian's cmark-gfm with the table,
//   strikethrough and autolink extensions on the same files, as the floor to
//   compare with. Each run is a child process, so its time includes process
//   start-up (about a millisecond; noise for the 2 MB file).
// - Hostile/<shape>/n and /4n: the shapes of the pathological test at two
//   sizes; near-linear growth shows as a time about four times larger.
// - Growth/<shape>/n for n from 12,500 to 400,000 input bytes: READMEs
//   that once cost the square of their size (nested list items followed by
//   blank lines; wide tables of one-cell rows), and CmarkGrowth/<shape>/n,
//   cmark-gfm on the same texts up to 50,000 bytes. Linear growth doubles
//   the time with n.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "markdown/markdown.h"
#include "server/bit_allocator.h"
#include "support/writer.h"

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& specText() {
    static const std::string text = readFile(std::string(MK_SOURCE_DIR) + "/markdown/testdata/gfm/spec.txt");
    return text;
}

const std::string& readme2MB() {
    static const std::string text = [] {
        std::string s;
        while (s.size() < (2u << 20)) s += specText();
        return s;
    }();
    return text;
}

// Counts bytes without keeping them: the page writer's cost, not a copy.
class CountingWriter final : public mk::Writer {
  public:
    mk::Status write(std::string_view bytes) override {
        written += bytes.size();
        return {};
    }
    size_t written = 0;
};

void render(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        mk::BitAllocator mem(mk::systemPageSize());
        CountingWriter out;
        mk::Status s = mk::renderMarkdown(mem, text, out);
        if (!s) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RenderSpec(benchmark::State& state) { render(state, specText()); }
void BM_RenderReadme2MB(benchmark::State& state) { render(state, readme2MB()); }

// Runs cmark-gfm on a file holding `text`, output to /dev/null; the time of
// each run is measured by hand.
void cmark(benchmark::State& state, const std::string& text) {
    char path[] = "/tmp/markdown-bench-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    ::close(fd);
    const char* argv[] = {"cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", path, nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) {
            state.SkipWithError("cmark-gfm did not run (apt-get install cmark-gfm)");
            break;
        }
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(spent.count());
    }
    ::unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_CmarkSpec(benchmark::State& state) { cmark(state, specText()); }
void BM_CmarkReadme2MB(benchmark::State& state) { cmark(state, readme2MB()); }

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct Shape {
    const char* name;
    std::function<std::string(size_t n)> make;
};

const Shape kShapes[] = {
    {"nested_strong", [](size_t n) { return repeat("*a **a ", n) + "b" + repeat(" a** a*", n); }},
    {"closers_without_openers", [](size_t n) { return repeat("a_ ", n); }},
    {"openers_without_closers", [](size_t n) { return repeat("_a ", n); }},
    {"mismatched_emphasis", [](size_t n) { return repeat("*a_ ", n); }},
    {"link_closers", [](size_t n) { return repeat("a]", n); }},
    {"link_openers", [](size_t n) { return repeat("[a", n); }},
    {"nested_brackets", [](size_t n) { return repeat("[", n) + "a" + repeat("]", n); }},
    {"nested_quotes", [](size_t n) { return repeat("> ", n) + "a\n"; }},
    {"backticks", [](size_t n) {
         std::string s;
         for (size_t i = 1; i * i < 2 * n; ++i) s += "e" + std::string(i, '`');
         return s;
     }},
    {"unclosed_links", [](size_t n) { return repeat("[a](b", n); }},
    {"unclosed_titles", [](size_t n) { return repeat("[a](b \"", n); }},
    {"many_references", [](size_t n) {
         std::string s;
         for (size_t i = 0; i < n; ++i) s += "[a" + std::to_string(i) + "]: /u\n";
         for (size_t i = 0; i < n; ++i) s += "[a" + std::to_string(i) + "] ";
         return s;
     }},
    {"unclosed_processing_instructions", [](size_t n) { return "x " + repeat("<? a>b ", n); }},
    {"unclosed_cdata", [](size_t n) { return "x " + repeat("<![CDATA[ a]b ", n); }},
    {"unclosed_declarations", [](size_t n) { return "x " + repeat("<!A b ", n); }},
    {"unclosed_comments", [](size_t n) { return "x " + repeat("<!-- a ", n); }},
    {"wide_table_short_rows", [](size_t n) {
         size_t columns = n / 20;
         return repeat("a|", columns) + "\n" + repeat("-|", columns) + "\n" + repeat("x\n", columns);
     }},
    {"www_in_one_domain", [](size_t n) { return repeat("_www.a", n); }},
};

void hostile(benchmark::State& state, const Shape* shape) {
    render(state, shape->make(static_cast<size_t>(state.range(0))));
}

// About n bytes each.
const Shape kGrowthShapes[] = {
    {"nested_items_blank_lines", [](size_t n) { return repeat("+ ", n / 12) + "x\n" + std::string(n - n / 6, '\n'); }},
    {"wide_tables_short_rows", [](size_t n) {
         std::string table = repeat("a|", 600) + "\n" + repeat("-|", 600) + "\n" + repeat("x\n", 850) + "\n";
         return repeat(table, std::max<size_t>(1, n / table.size()));
     }},
};

void growthCmark(benchmark::State& state, const Shape* shape) {
    cmark(state, shape->make(static_cast<size_t>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_RenderSpec)->Name("Render/spec")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderReadme2MB)->Name("Render/readme2MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkSpec)->Name("Cmark/spec")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkReadme2MB)->Name("Cmark/readme2MB")->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    for (const Shape& shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("Hostile/") + shape.name).c_str(), hostile, &shape)
            ->Arg(25000)
            ->Arg(100000)
            ->Unit(benchmark::kMillisecond);
    }
    for (const Shape& shape : kGrowthShapes) {
        auto* ours = benchmark::RegisterBenchmark((std::string("Growth/") + shape.name).c_str(), hostile, &shape);
        auto* theirs =
            benchmark::RegisterBenchmark((std::string("CmarkGrowth/") + shape.name).c_str(), growthCmark, &shape);
        theirs->UseManualTime();
        // cmark-gfm grows with the square of these shapes itself (minutes
        // at 400,000 bytes), so it runs on the smaller sizes only.
        for (int64_t n = 12500; n <= 400000; n *= 2) {
            ours->Arg(n);
            if (n <= 50000) theirs->Arg(n);
        }
        ours->Unit(benchmark::kMillisecond);
        theirs->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
