// Reading one catalogue page that is mostly keys the reader does not know: 100,000 distinct
// unknown keys (about 1 MB) beside the page's own fields, with one row whose media record carries
// another 1,000 unknown keys. Reading must stay linear in the page's size (the repeated-key rule
// must not compare every key with every earlier one).
//
// Counters: page_MB (the body's size), and the time per read as the benchmark's own figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "ondemand/catalogue.hpp"

namespace {

std::string unknown_keys(int count, std::string_view prefix) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format("\"{}{}\":{},", prefix, i, i % 10);
    }
    return out;
}

std::string wide_page(int keys) {
    return fmt::format(
        R"({{{}"page":1,"per_page":100,"total":1,"total_pages":1,"rows":[{{"track_id":"t",)"
        R"("download_url":"/a.flac","media":{{{}"artist":"A","title":"T","art":""}}}}]}})",
        unknown_keys(keys, "x"), unknown_keys(1000, "m"));
}

void BM_ReadWideCataloguePage(benchmark::State& state) {
    const std::string body = wide_page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto page = velutone::ondemand::read_response(body);
        if (!page || page->rows.size() != 1) {
            state.SkipWithError("the page did not read");
            return;
        }
        benchmark::DoNotOptimize(page);
    }
    state.counters["page_MB"] = static_cast<double>(body.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_ReadWideCataloguePage)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
