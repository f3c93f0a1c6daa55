// Answer times through the command router while catalogue calls wait on a silent station: an
// analysis of a local file (analyze_local_track) and a start of the tuning tone (start_stimmton,
// stopped again after each round), first with no catalogue call waiting, then with WAITING calls
// whose page the loopback station holds after its headers. The runtime has the program's sizes
// (4 workers, 4 threads for blocking work). An answer that takes longer than 10 s counts as none,
// and the rounds of that setting end with it.
//
// Run through bench/stalled_catalogue.sh (private PulseAudio with a null sink).
// Usage: stalled_catalogue [WAITING] [ROUNDS]   (defaults 8 and 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "ondemand/library.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/station.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velutone::CommandResult;

constexpr auto kLongest = 10s;

class Bench {
  public:
    Bench() {
        const auto page = dir_ / "page1.json";
        std::ofstream(page) << R"({"page":1,"per_page":100,"total":1,"total_pages":1,"rows":[)"
                            << R"({"track_id":"a","download_url":"/ondemand/a","media":)"
                            << R"({"artist":"A","title":"T","art":""}}]})";
        station_.control("catalogue-page 1 200 " + page.string());
        const auto made = velutone::test::run_command("sox -q -n -r 44100 -c 2 -b 16 " + wav() +
                                                      " synth 8 sine 440 vol 0.5");
        if (made.exit_code != 0)
            throw std::runtime_error("sox failed: " + made.output);
        auto bodies = velutone::production_command_bodies();
        const velutone::ondemand::CatalogueSource source{station_.origin(), station_.ca_bundle()};
        bodies.fetch_ondemand_library = [source](velutone::CommandContext& ctx) {
            return velutone::ondemand::fetch_ondemand_library(ctx, source);
        };
        router_.emplace(velutone::CommandContext{runtime_, state_, [](auto, auto) {}},
                        std::move(bodies));
    }
    ~Bench() { runtime_.block_on(state_.stop_all_audio(velutone::SourceKind::stimmton)); }

    std::string wav() const { return (dir_ / "a440.wav").string(); }

    std::future<CommandResult> start(const std::string& name, nlohmann::json args = {}) {
        auto answer = std::make_shared<std::promise<CommandResult>>();
        auto future = answer->get_future();
        router_->route(name, args.is_null() ? nlohmann::json::object() : std::move(args),
                       [answer](CommandResult r) { answer->set_value(std::move(r)); });
        return future;
    }

    // Milliseconds from the call to its answer, or nothing after kLongest or for an error.
    std::optional<double> timed(const std::string& name, nlohmann::json args = {}) {
        const auto call = Clock::now();
        auto answer = start(name, std::move(args));
        if (answer.wait_for(kLongest) != std::future_status::ready)
            return std::nullopt;
        const auto at = Clock::now();
        if (const CommandResult result = answer.get(); !result) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), result.error().c_str());
            return std::nullopt;
        }
        return std::chrono::duration<double, std::milli>(at - call).count();
    }

    // Starts `n` catalogue calls that the station holds after the headers; answers how many it
    // holds within 10 s.
    std::size_t hold(std::size_t n, std::vector<std::future<CommandResult>>& calls) {
        const std::size_t from = station_.lines().size();
        station_.control("catalogue-hold " + std::to_string(n));
        for (std::size_t i = 0; i < n; ++i)
            calls.push_back(start("fetch_ondemand_library"));
        const auto until = Clock::now() + 10s;
        std::size_t held = 0;
        while ((held = held_since(from)) < n && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return held;
    }

    void release() { station_.control("catalogue-release body"); }

  private:
    std::size_t held_since(std::size_t from) const {
        const auto lines = station_.lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
            [](const std::string& l) { return l.starts_with("[station] catalogue held"); }));
    }

    velutone::test::TempDir dir_;
    velutone::test::StationProcess station_;
    velutone::AppState state_;
    velutone::runtime::Runtime runtime_;  // after what its tasks touch: it is joined first
    std::optional<velutone::CommandRouter> router_;
};

// The median and the maximum of the answered calls; `missed`: one more got no answer.
std::string summary(std::vector<double> ms, bool missed) {
    if (ms.empty())
        return "no answer within 10 s";
    std::sort(ms.begin(), ms.end());
    const double median =
        ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    char text[128];
    std::snprintf(text, sizeof text, "n=%2zu  median %6.1f  max %6.1f ms%s", ms.size(), median,
                  ms.back(), missed ? ", then no answer within 10 s" : "");
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t waiting = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    Bench bench;
    std::printf("answer times through the router, %d rounds each\n", rounds);
    for (const std::size_t n : {std::size_t{0}, waiting}) {
        std::vector<std::future<CommandResult>> calls;
        const std::size_t held = bench.hold(n, calls);
        std::vector<double> analysis;
        std::vector<double> tone;
        bool analysis_missed = false;
        bool tone_missed = false;
        for (int r = 0; r < rounds && !analysis_missed && !tone_missed; ++r) {
            const auto a = bench.timed("analyze_local_track", {{"path", bench.wav()}});
            const auto t = bench.timed("start_stimmton", {{"hz", 440.0}});
            (void)bench.timed("stop_stimmton");
            a ? analysis.push_back(*a) : void(analysis_missed = true);
            t ? tone.push_back(*t) : void(tone_missed = true);
            std::this_thread::sleep_for(300ms);
        }
        bench.release();
        std::size_t answered = 0;
        for (auto& call : calls)
            answered += call.wait_for(30s) == std::future_status::ready && call.get() ? 1 : 0;
        std::printf("%zu catalogue calls waiting (%zu held by the station)\n", n, held);
        std::printf("  analyze_local_track  %s\n", summary(analysis, analysis_missed).c_str());
        std::printf("  start_stimmton       %s\n", summary(tone, tone_missed).c_str());
        std::printf("  waiting calls answered after the release: %zu of %zu\n", answered, n);
    }
    return 0;
}
