// The concert-pitch analyser: estimates the concert pitch (the frequency of A4) to which a
// recording is tuned. Each frame's pitch (yin.hpp) is measured against the 440 Hz equal-tempered
// grid; the median deviation gives the pitch, the interquartile range the confidence, and the
// nearest of ten named concert pitches the label.
//
// Threads: any; calls keep no state and may run in parallel. Both entry points block for the whole
// analysis (the frames are spread over worker threads of their own) and are meant for the
// runtime's pool for blocking work. They print their "[Analyzer]" lines on standard output and
// nothing on failure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::pitch {

struct KammertonResult {
    double kammerton_hz;  // 440 * 2^(offset_cents / 1200)
    double offset_cents;  // median deviation from the 440 Hz grid, inside (-45, 45)
    double confidence;    // 1 when all deviations agree, 0 at an interquartile range of 50 cents
    std::uint64_t n_pitches;  // frames whose pitch was kept
    std::string nearest_tuning;
};

struct KammertonPreset {
    std::string_view label;
    double hz;
};

// The named concert pitches; the order decides ties.
inline constexpr std::array<KammertonPreset, 10> KAMMERTON_PRESETS = {{
    {"Barock (415 Hz)", 415.0},
    {"Orvenna (428.7 Hz)", 428.7},
    {"Klassisch-romantisch (430 Hz)", 430.0},
    {"Verdi-Stimmung (432 Hz)", 432.0},
    {"Französisch historisch (435 Hz)", 435.0},
    {"ISO Standard (440 Hz)", 440.0},
    {"Orchester-hoch (441 Hz)", 441.0},
    {"Europäisch hoch (442 Hz)", 442.0},
    {"Berliner Philharmoniker (443 Hz)", 443.0},
    {"Brillant (444 Hz)", 444.0},
}};

// The label of the preset nearest to `hz`; of two equally near presets the earlier one. Distances
// that differ by less than 1e-9 Hz count as equal, so that a pitch written halfway between two
// presets (429.35 Hz) is a tie despite the rounding of its binary value.
std::string_view nearest_tuning(double hz);

// The record of a non-empty list of kept deviations in cents: sorted ascending, median at index
// n/2 (the upper middle value for an even n), quartiles at n/4 and 3n/4, confidence
// max(0, 1 - min(|Q3 - Q1| / 50, 1)).
KammertonResult summarize(std::vector<double> deviations);

// The kept deviations (cents) of every frame of 4096 samples every 2048, in frame order, spread
// over `threads` worker threads (0: one per hardware thread); the result does not depend on the
// thread count. Prints nothing. Needs at least 4096 samples. A worker thread that throws (out of
// memory) makes this throw on the calling thread, as a fault of the calling thread would.
std::vector<double> frame_deviations(std::span<const float> samples, double sample_rate,
                                     unsigned threads = 0);

// The detector on mono samples (nominally -1 to 1) at `sample_rate` Hz: frames of 4096 samples
// every 2048 (`frame_deviations`), summarized.
// Errors: "Not enough audio data for analysis" below 4096 samples, "No pitched content detected"
// when no frame keeps a pitch.
std::expected<KammertonResult, std::string> analyze_samples(std::span<const float> samples,
                                                            double sample_rate,
                                                            unsigned threads = 0);

// Analyses `seconds` seconds of the file at `path`: the middle of the track when the container
// states its length, else its start (a track shorter than the window is read whole). The
// channels of each decoded buffer in signed 16-, 24-, 32-bit or 32-bit float samples are averaged
// to mono; buffers in any other sample format are skipped.
// Errors: "Cannot open file: {}", "Probe error: {}", "No track", "Decoder error: {}",
// "Decode error: {}" (with the system's or the decoding library's text), and those of
// `analyze_samples`. A packet that cannot be read ends the reading without an error.
std::expected<KammertonResult, std::string> analyze_file(const std::filesystem::path& path,
                                                         double seconds);

// The compact JSON object with the keys kammerton_hz, offset_cents, confidence, n_pitches,
// nearest_tuning in this order.
nlohmann::ordered_json to_json(const KammertonResult& result);

}  // namespace velutone::pitch
