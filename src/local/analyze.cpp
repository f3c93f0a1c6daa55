/*
 * Analyses one file for concert pitch, picking the decoder from its extension. Lossy extensions
 * are refused, and asset-reader formats are decoded here, with channels averaged into at most ten
 * seconds of mono samples. Anything else, including a file without an extension, goes to
 * `pitch::analyze_file` with the same window length, and only that path logs its failures.
 */
#include "local/analyze.hpp"

#include <vector>

#include "audio/macos_avf_decoder.hpp"
#include "local/formats.hpp"
#include "log.hpp"

namespace velutone::local {

namespace {

constexpr double kWindowSeconds = 10.0;

// Mono samples of the first ten seconds delivered by the asset reader.
std::expected<pitch::KammertonResult, std::string> analyze_with_asset_reader(
    const std::filesystem::path& path) {
    auto reader = audio::AVFDecoder::open(path);
    if (!reader)
        return std::unexpected(reader.error());
    const unsigned channels = reader->channels;
    const auto rate = static_cast<double>(reader->sample_rate);
    // Zero channels would divide by zero when splitting chunks into frames, and a zero rate would
    // make the window empty.
    if (channels == 0 || reader->sample_rate == 0)
        return std::unexpected(std::string("Not enough audio data for analysis"));

    // e.g. 44100 Hz gives 441000 samples.
    const auto limit = static_cast<std::size_t>(kWindowSeconds * rate);
    std::vector<float> mono;
    mono.reserve(limit);
    // Stops at the limit or when no chunk comes back, so a shorter file yields fewer samples.
    while (mono.size() < limit) {
        auto chunk = reader->read_chunk();
        if (!chunk)
            break;
        // Integer division drops an incomplete trailing frame.
        const std::size_t frames = chunk->size() / channels;
        for (std::size_t f = 0; f < frames && mono.size() < limit; ++f) {
            float sum = 0.0f;
            for (unsigned c = 0; c < channels; ++c)
                sum += (*chunk)[f * channels + c];
            // Plain average: stereo 0.5 and 0.1 gives 0.3.
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    log::out("[Analyzer/Native] Collected {:.1f}s mono @ {:.0f}Hz",
             static_cast<double>(mono.size()) / rate, rate);
    return pitch::analyze_samples(mono, rate);
}

}  // namespace

std::expected<pitch::KammertonResult, std::string> analyze_track(
    const std::filesystem::path& path) {
    if (const auto ext = file_extension(path)) {
        // Classification uses the lower-cased extension, while the refusal names it as written.
        const FormatClass cls = classify(to_lower_ascii(*ext));
        if (cls == FormatClass::Lossy)
            return std::unexpected(lossy_refusal(*ext));
        if (cls == FormatClass::AssetReader)
            return analyze_with_asset_reader(path);
    }
    auto result = pitch::analyze_file(path, kWindowSeconds);
    if (!result) {
        log::err("[Local] Analyzer failed: {}", result.error());
    }
    return result;
}

}  // namespace velutone::local
