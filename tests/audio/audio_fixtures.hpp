// Helpers for the audio tests: hand-written WAV files, in-memory byte sources, and decoding a
// whole source into chain samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decoder.hpp"

namespace velutone::test {

// Writes a canonical RIFF/WAVE file: `format_tag` 1 = integer PCM, 3 = IEEE float.
inline void write_wav(const std::string& path, std::uint16_t format_tag, std::uint16_t bits,
                      std::uint16_t channels, std::uint32_t rate,
                      std::span<const std::uint8_t> data) {
    // The two writers copy the value's in-memory bytes, so the header fields come out
    // little-endian, as RIFF needs, only on a little-endian host.
    auto u16 = [](std::ofstream& f, std::uint16_t v) { f.write(reinterpret_cast<char*>(&v), 2); };
    auto u32 = [](std::ofstream& f, std::uint32_t v) { f.write(reinterpret_cast<char*>(&v), 4); };
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    // The RIFF size counts every byte after this field: "WAVE" (4), the fmt chunk header and body
    // (8 + 16) and the data chunk header (8) make 36, so 400 data bytes give 436.
    u32(f, static_cast<std::uint32_t>(36 + data.size()));
    f.write("WAVEfmt ", 8);
    // A 16-byte fmt body is the plain layout with no extension fields.
    u32(f, 16);
    u16(f, format_tag);
    u16(f, channels);
    u32(f, rate);
    // Block align is bytes per frame: 2 channels of 24 bits give 2 * 24 / 8 = 6, and the byte rate
    // written next is 48000 * 6 = 288000.
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    u32(f, rate * block);
    u16(f, block);
    u16(f, bits);
    f.write("data", 4);
    u32(f, static_cast<std::uint32_t>(data.size()));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Little-endian bytes of `values`, each `bytes` wide (24-bit values take their low 3 bytes).
template <typename T>
std::vector<std::uint8_t> le_bytes(std::span<const T> values, std::size_t bytes = sizeof(T)) {
    std::vector<std::uint8_t> out;
    for (T v : values) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        // Keeping the first `bytes` of the raw copy keeps the low-order bytes only on a
        // little-endian host; an int32 with `bytes` = 3 drops its top byte.
        out.insert(out.end(), raw, raw + bytes);
    }
    return out;
}

// A byte source over memory, with switches for what it claims and an optional read failure.
class MemorySource : public audio::ByteSource {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes, bool seekable = true,
                          bool length_known = true)
        : bytes_(std::move(bytes)), seekable_(seekable), length_known_(length_known) {}

    // After `offset` bytes, every read fails with `message`.
    void fail_after(std::size_t offset, std::string message) {
        fail_at_ = offset;
        fail_message_ = std::move(message);
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        // Once the position has reached the fail point, every read fails; before that, reads stop
        // at the fail point, so the read that reaches it returns a short count and only the next
        // one fails.
        if (fail_at_ && pos_ >= *fail_at_)
            return std::unexpected(fail_message_);
        std::size_t end = bytes_.size();
        if (fail_at_)
            end = std::min(end, *fail_at_);
        // A position at or past `end`, which a seek can set, gives 0, the end-of-data answer; with
        // 10 bytes, a fail point of 6, position 4 and an 8-byte buffer, n = min(8, 2) = 2.
        const std::size_t n = pos_ < end ? std::min(buffer.size(), end - pos_) : 0;
        if (n > 0)  // an empty source has no data pointer to copy from
            std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<std::uint64_t, std::string> seek(audio::SeekFrom whence,
                                                   std::int64_t offset) override {
        if (!seekable_)
            return std::unexpected("not seekable");
        const std::int64_t base = whence == audio::SeekFrom::Start ? 0
                                  : whence == audio::SeekFrom::Current
                                      ? std::int64_t(pos_)
                                      : std::int64_t(bytes_.size());
        const std::int64_t target = base + offset;
        // Only negative targets are refused; a target past the end is kept, and reads from there
        // return 0.
        if (target < 0)
            return std::unexpected("negative position");
        pos_ = static_cast<std::size_t>(target);
        return pos_;
    }
    bool is_seekable() const override { return seekable_; }
    std::optional<std::uint64_t> byte_len() const override {
        // A source built with `length_known` false hides its length even though the bytes are all
        // in memory.
        if (!length_known_)
            return std::nullopt;
        return bytes_.size();
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool seekable_;
    bool length_known_;
    std::optional<std::size_t> fail_at_;
    std::string fail_message_;
};

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct DecodedSource {
    std::string open_error;  // non-empty when probe_and_open failed
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint64_t> n_frames;
    std::vector<std::int32_t> samples;
    std::string end_error;  // packet, decode or extraction error that ended decoding, if any
};

// Decodes everything `probe` opened until the end of the data or the first error.
inline void decode_rest(audio::ProbeResult& probe, DecodedSource& out) {
    for (;;) {
        auto packet = probe.format.next_packet();
        if (!packet) {
            out.end_error = "packet: " + packet.error();
            return;
        }
        // A successful call with no packet is the end of data and leaves `end_error` empty, while
        // a failed call sets it.
        if (!*packet)
            return;
        auto buffer = probe.decoder.decode(**packet);
        if (!buffer) {
            out.end_error = "decode: " + buffer.error();
            return;
        }
        auto samples = audio::extract_pcm_samples(*buffer);
        if (!samples) {
            // Extraction errors are stored without a prefix, unlike packet and decode errors.
            out.end_error = samples.error();
            return;
        }
        // Samples of every packet are appended as they come, interleaved, so `samples.size() /
        // channels` is the frame count.
        out.samples.insert(out.samples.end(), samples->begin(), samples->end());
    }
}

inline DecodedSource decode_source(std::unique_ptr<audio::ByteSource> source,
                                   const std::string& hint) {
    DecodedSource out;
    auto probe = audio::probe_and_open(audio::MediaSourceStream(std::move(source)), hint);
    // On an open failure the rate, channels and frame count keep their zero or empty defaults.
    if (!probe) {
        out.open_error = probe.error();
        return out;
    }
    out.sample_rate = probe->sample_rate;
    out.channels = probe->channels;
    out.n_frames = probe->n_frames;
    decode_rest(*probe, out);
    return out;
}

inline DecodedSource decode_file(const std::string& path, const std::string& hint) {
    auto file = audio::FileSource::open(path);
    // Failing to open the file reports "open: " plus the error and tries no decoding.
    if (!file)
        return DecodedSource{.open_error = "open: " + file.error()};
    return decode_source(std::move(*file), hint);
}

}  // namespace velutone::test
