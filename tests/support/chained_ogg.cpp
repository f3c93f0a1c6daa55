/*
 * Builds chained Ogg Vorbis files by running external tools. For each link, sox synthesises a sine
 * WAV, optionally mixed with white noise, and ffmpeg encodes it to an .ogg of its own. `cat` then
 * joins the link files into the target. `must` turns any nonzero exit into an exception that
 * carries the tool's output.
 */
#include "support/chained_ogg.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "support/process.hpp"

namespace velutone::test {

namespace {

void must(const std::string& command) {
    const auto r = run_command(command);
    if (r.exit_code != 0)
        throw std::runtime_error(command + " failed:\n" + r.output);
}

constexpr OggLink kFormatChangingLinks[] = {
    {44100, 2, 520.0, 3.0},
    {48000, 1, 440.0, 3.0},
    {44100, 2, 660.0, 3.0},
};

}  // namespace

std::span<const OggLink> format_changing_links() {
    return kFormatChangingLinks;
}

double total_seconds(std::span<const OggLink> links) {
    double s = 0;
    for (const auto& l : links)
        s += l.seconds;
    return s;
}

void make_chained_ogg(const std::filesystem::path& file, std::span<const OggLink> links,
                      bool noise) {
    // The command gathers every link path and runs once at the end, so the target is written only
    // after all links have encoded.
    std::string join = "cat";
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& l = links[i];
        const std::string base = fmt::format("{}.link{}", file.string(), i);
        std::string wav = base + "-tone.wav";
        must(fmt::format("sox -n -r {} -c {} {} synth {} sine {} gain -6", l.rate, l.channels, wav,
                         l.seconds, l.hz));
        // `sox -m` mixes tone and noise at unit volume into `{base}.wav`, which then replaces the
        // plain tone as the encoder's input.
        if (noise) {
            must(
                fmt::format("sox -n -r {0} -c {1} {2}-noise.wav synth {3} whitenoise gain -40 && "
                            "sox -m -v 1 {4} -v 1 {2}-noise.wav {2}.wav",
                            l.rate, l.channels, base, l.seconds, wav));
            wav = base + ".wav";
        }
        // `-y` overwrites files left by an earlier run, and `-nostdin` stops ffmpeg from reading
        // the terminal.
        must(fmt::format("ffmpeg -nostdin -loglevel error -y -i {} -c:a libvorbis -q:a 10 {}.ogg",
                         wav, base));
        join += " " + base + ".ogg";
    }
    must(join + " > " + file.string());
}

}  // namespace velutone::test
