// idna_bench.cc: speed of domain processing, from the common all-ASCII host
// to a hostile label of thousands of combining marks.
//
//   cmake --build build --target idna_bench && build/idna_bench
#include <benchmark/benchmark.h>

#include <string>

#include "support/idna.h"
#include "support/unicode.h"

namespace {

void BM_AsciiDomain(benchmark::State& state) {
    const std::string domain = "www.Example-Server.co.uk";
    for (auto _ : state) {
        auto r = mk::idnaToAscii(domain);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AsciiDomain);

void BM_AsciiDomainWithAceLabel(benchmark::State& state) {
    const std::string domain = "www.xn--bcher-kva.example";
    for (auto _ : state) {
        auto r = mk::idnaToAscii(domain);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AsciiDomainWithAceLabel);

void BM_IdnDomain(benchmark::State& state) {
    // Latin with diacritics, Greek, Cyrillic, Han, and an Arabic label with a
    // non-joiner (a Bidi domain).
    const std::string domain =
        "B\xC3\xBC" "cher.\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.\xD1\x81\xD0\xBE\xD0\xBC."
        "\xE4\xB8\xAD\xE6\x96\x87.\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD8\xA7\xDB\x8C";
    for (auto _ : state) {
        auto r = mk::idnaToAscii(domain);
        if (!r) state.SkipWithError("domain rejected");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_IdnDomain);

void BM_CombiningMarks4000(benchmark::State& state) {
    // "a" and 4,000 marks of alternating classes (230 and 220), which
    // canonical ordering must sort.
    std::string domain = "a";
    for (int i = 0; i < 2000; ++i) domain += "\xCC\x81\xCC\x96";  // U+0301 U+0316
    domain += ".com";
    for (auto _ : state) {
        auto r = mk::idnaToAscii(domain);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * domain.size());
}
BENCHMARK(BM_CombiningMarks4000);

void BM_NfcCombiningMarks4000(benchmark::State& state) {
    std::u32string base = U"a";
    for (int i = 0; i < 2000; ++i) base += U"\u0301\u0316";
    for (auto _ : state) {
        std::u32string s = base;
        mk::normalizeToNfc(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_NfcCombiningMarks4000);

}  // namespace
