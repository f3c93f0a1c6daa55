// Memory and time of one hostile catalogue page and one hostile now-playing message, read as the
// program reads them: the page through the catalogue reader, its tracks and their JSON answer;
// the message through the feed's handling of one text frame.
//
// The padding is the densest JSON there is, `[0,0,0,...]` (one value per two bytes), either
// under a key that no record knows or where the reader must keep it (a track's `custom_fields`,
// read whole; inside the generic `subs` of the answer to the connection), or rows of minimal
// tracks. Sizes: 30 MB, and the largest body and frame that the program takes (kMaxPageBytes,
// kMaxFrameBytes).
//
// Counters: text_MB (the input), peak_growth_MiB (the process's peak resident memory while it
// reads, over its resident memory before, with the input already in memory), read (1 when the
// page or message was taken, 0 when it was refused). The time is the benchmark's own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "metadata.hpp"
#include "ondemand/catalogue.hpp"
#include "ondemand/library.hpp"

namespace {

using namespace velutone;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line[field.size()] == ':') {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
        }
    }
    return 0.0;
}

// Returns what earlier runs freed to the system and restarts the peak at the present size.
double reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mib("VmRSS");
}

// `before`, then an array of zeros, then `after`, filled up with blanks to `size` bytes.
std::string padded(std::size_t size, std::string_view before, std::string_view after) {
    std::string text(before);
    text += "[0";
    while (text.size() + 2 + 1 + after.size() <= size) {
        text += ",0";
    }
    text += "]";
    text += after;
    text.resize(std::max(text.size(), size), ' ');
    return text;
}

constexpr std::string_view kPageFields = R"("page":1,"per_page":100,"total":1,"total_pages":1)";
constexpr std::string_view kRow =
    R"({"track_id":"t","download_url":"/t.flac","media":{"artist":"A","title":"T","art":""}})";
constexpr std::string_view kSong =
    R"({"data":{"np":{"now_playing":{"song":{"artist":"A","title":"T"}}}}})";

std::string page_padded_under_unknown_key(std::size_t size) {
    return padded(size, R"({"pad":)", fmt::format(R"(,{},"rows":[{}]}})", kPageFields, kRow));
}

std::string page_padded_inside_custom_fields(std::size_t size) {
    return padded(size,
                  fmt::format(R"({{{},"rows":[{{"track_id":"t","download_url":"/t.flac","media":)"
                              R"({{"artist":"A","title":"T","art":"","custom_fields":)",
                              kPageFields),
                  "}}]}");
}

std::string page_of_rows(std::size_t size) {
    std::string text = fmt::format(R"({{{},"rows":[{})", kPageFields, kRow);
    while (text.size() + 1 + kRow.size() + 2 <= size) {
        text += ",";
        text += kRow;
    }
    text += "]}";
    text.resize(std::max(text.size(), size), ' ');
    return text;
}

std::string message_padded_under_unknown_key(std::size_t size) {
    return padded(size, R"({"pad":)", fmt::format(R"(,"pub":{}}})", kSong));
}

std::string message_padded_inside_subs(std::size_t size) {
    return padded(size, R"({"connect":{"subs":{"station:orvenna_velutone":{"pad":)",
                  fmt::format(R"(,"publications":[{}]}}}}}}}})", kSong));
}

// The command's work for one page body: its tracks, written as the page receives them.
bool read_page(const std::string& body) {
    auto page = ondemand::read_response(body);
    if (!page) {
        return false;
    }
    std::vector<ondemand::OnDemandTrack> tracks;
    for (auto& row : page->rows) {
        tracks.push_back(ondemand::OnDemandTrack::from(std::move(row), "https://station.invalid"));
    }
    benchmark::DoNotOptimize(ondemand::to_json(tracks).dump());
    return true;
}

bool read_message(const std::string& text) {
    metadata::LastPair last;
    bool announced = false;
    metadata::handle_text(text, last, [&](std::string_view, nlohmann::json) { announced = true; });
    return announced;
}

void run(benchmark::State& state, const std::string& text, bool (*read)(const std::string&)) {
    double growth = 0;
    bool taken = false;
    for (auto _ : state) {
        const double base = reset_peak();
        taken = read(text);
        growth = status_mib("VmHWM") - base;
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["peak_growth_MiB"] = growth;
    state.counters["read"] = taken ? 1 : 0;
}

void BM_PagePaddedUnderAnUnknownKey(benchmark::State& state) {
    run(state, page_padded_under_unknown_key(state.range(0)), read_page);
}

void BM_PagePaddedInsideCustomFields(benchmark::State& state) {
    run(state, page_padded_inside_custom_fields(state.range(0)), read_page);
}

void BM_PageOfMinimalRows(benchmark::State& state) {
    run(state, page_of_rows(state.range(0)), read_page);
}

void BM_MessagePaddedUnderAnUnknownKey(benchmark::State& state) {
    run(state, message_padded_under_unknown_key(state.range(0)), read_message);
}

void BM_MessagePaddedInsideSubs(benchmark::State& state) {
    run(state, message_padded_inside_subs(state.range(0)), read_message);
}

constexpr auto kPage = static_cast<std::int64_t>(ondemand::kMaxPageBytes);
constexpr auto kFrame = static_cast<std::int64_t>(metadata::kMaxFrameBytes);

}  // namespace

BENCHMARK(BM_PagePaddedUnderAnUnknownKey)
    ->Arg(30'000'000)
    ->Arg(kPage)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagePaddedInsideCustomFields)
    ->Arg(kPage)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOfMinimalRows)->Arg(kPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePaddedUnderAnUnknownKey)
    ->Arg(kFrame)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagePaddedInsideSubs)->Arg(kFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
