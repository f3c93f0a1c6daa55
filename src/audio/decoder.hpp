// Opening and decoding audio through FFmpeg, in three roles kept apart:
//
//   MediaSourceStream  a `ByteSource` behind FFmpeg's buffered I/O (64 KiB read-ahead buffer);
//   FormatReader       the container reader: packets of the chosen track, seeking;
//   Decoder            the codec: packets to decoded `AudioBuffer`s, reset after a seek;
// and `extract_pcm_samples`, which turns a decoded buffer into the chain's samples (interleaved
// signed 32-bit, full scale 2^31; see sample_format.hpp).
//
// `probe_and_open` builds all of them for a source. Everything here is used by one thread at a
// time (a decode thread or a command) and may be moved between threads; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/byte_source.hpp"
#include "audio/ffmpeg_handles.hpp"

extern "C" {
struct AVStream;
}

namespace velutone::audio {

struct ProbeResult;

// Read-ahead buffer every caller gives the media-source stream.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

// A byte source wrapped for FFmpeg. Owns the source. Reads and seeks of FFmpeg go straight to
// it; the first read error of the source is kept so that it can be reported with its own text.
class MediaSourceStream {
  public:
    explicit MediaSourceStream(std::unique_ptr<ByteSource> source,
                               std::size_t buffer_size = kReadAheadBytes);
    ~MediaSourceStream();
    MediaSourceStream(MediaSourceStream&&) noexcept;
    MediaSourceStream& operator=(MediaSourceStream&&) noexcept;

    struct State;  // the source, FFmpeg's I/O context and the kept read error

  private:
    friend class FormatReader;
    friend std::expected<ProbeResult, std::string> probe_and_open(MediaSourceStream,
                                                                  std::string_view);
    std::unique_ptr<State> state_;
};

// One encoded packet of the chosen track.
class Packet {
  public:
    explicit Packet(ffmpeg::PacketPtr packet, std::uint32_t track_id)
        : packet_(std::move(packet)), track_id_(track_id) {}
    std::uint32_t track_id() const { return track_id_; }
    const AVPacket* raw() const { return packet_.get(); }

  private:
    ffmpeg::PacketPtr packet_;
    std::uint32_t track_id_;
};

// Where an accurate seek landed, in frames of the track's sample rate from the track's start:
// `required_ts` is the requested time, `actual_ts` the start of the first packet after the seek
// (at or before `required_ts`, as far as the container knows), or the end of the data when the
// requested time lies past it.
struct SeekedTo {
    std::uint64_t required_ts = 0;
    std::uint64_t actual_ts = 0;
};

// The container reader. Yields only the chosen track's packets (other streams, such as embedded
// cover art, are discarded by FFmpeg).
class FormatReader {
  public:
    FormatReader(FormatReader&&) noexcept;
    FormatReader& operator=(FormatReader&&) noexcept;
    ~FormatReader();

    // The next packet; an empty optional at the end of the data. An error carries the byte
    // source's own message when the source failed (for example "Stopped"), else FFmpeg's.
    std::expected<std::optional<Packet>, std::string> next_packet();

    // Seeks the chosen track to `target_ms` milliseconds from its start, landing on the packet
    // that holds that time (or the nearest one before it). Any target is taken: one past the end
    // of the track lands at the end of the data (where its last packet ends, and the next
    // `next_packet` reports the end), and the arithmetic saturates instead of overflowing. The
    // decoder must be reset afterwards.
    // Fails on sources that cannot seek and on targets the container refuses. While the source's
    // length is unknown only a seek index of the container (a FLAC seek table) can serve.
    std::expected<SeekedTo, std::string> seek_accurate(std::uint64_t target_ms);

  private:
    friend std::expected<ProbeResult, std::string> probe_and_open(MediaSourceStream,
                                                                  std::string_view);
    FormatReader(MediaSourceStream stream, ffmpeg::FormatContextPtr ctx, int stream_index,
                 std::uint32_t sample_rate);
    std::expected<std::optional<Packet>, std::string> read_packet();
    std::string failure_text(int err) const;
    std::uint64_t frames_from_start(std::int64_t pts) const;

    MediaSourceStream stream_;  // outlives ctx_ (declared first, destroyed last)
    ffmpeg::FormatContextPtr ctx_;
    int stream_index_;
    std::uint32_t sample_rate_;
    std::optional<Packet> pending_;  // the packet read by a seek to learn where it landed
};

// One decoded buffer: the frames FFmpeg produced for one packet (usually one, sometimes none),
// all in the decoder's sample format and channel layout.
class AudioBuffer {
  public:
    AudioBuffer() = default;
    explicit AudioBuffer(std::vector<ffmpeg::FramePtr> parts) : parts_(std::move(parts)) {}
    std::span<const ffmpeg::FramePtr> parts() const { return parts_; }
    // Total number of frames over all parts.
    std::size_t frames() const;

  private:
    std::vector<ffmpeg::FramePtr> parts_;
};

// The codec decoder for the chosen track.
class Decoder {
  public:
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    ~Decoder();

    // Decodes one packet. A packet of another track than the decoder's is decoded all the same
    // (the reader only yields the chosen track). Errors carry FFmpeg's message.
    std::expected<AudioBuffer, std::string> decode(const Packet& packet);

    // Drops the decoder's internal state (after a seek).
    void reset();

  private:
    friend std::expected<ProbeResult, std::string> probe_and_open(MediaSourceStream,
                                                                  std::string_view);
    explicit Decoder(ffmpeg::CodecContextPtr ctx);
    ffmpeg::CodecContextPtr ctx_;
};

// An opened source. Dropping it closes the source.
struct ProbeResult {
    std::optional<std::uint64_t> n_frames;  // frames of the track, when the container states it
    FormatReader format;
    Decoder decoder;
    std::uint32_t track_id = 0;
    std::uint32_t sample_rate = 44100;  // 44100 when the codec parameters state none
    std::uint16_t channels = 2;         // 2 when the codec parameters state none
};

// Recognises the container of `stream` (the extension hint, without the dot, helps the probe),
// picks the default audio track and opens a decoder for it. Only the playable containers open,
// and none of them may open anything besides `stream` (ffmpeg_limits.hpp). Errors:
//   "Failed to probe format: {}"   the container is not recognised, not one the program plays
//                                  ("unsupported container (hls)"), or reading failed;
//   "No audio track found"         the container holds no audio track;
//   the refusal of check_source_format (format_bounds.hpp)
//                                  the track states a rate or channel count the chains cannot
//                                  serve ("Unsupported sample rate 1 Hz (supported: …)");
//   "Failed to create decoder: {}" no decoder for the track's codec.
std::expected<ProbeResult, std::string> probe_and_open(MediaSourceStream stream,
                                                       std::string_view extension_hint);

// Converts a decoded buffer into interleaved chain samples, frame by frame, channels in the
// buffer's order: signed 16-bit × 65,536; signed 32-bit unchanged (FFmpeg delivers 24-bit audio
// as signed 32-bit with the value in the top 24 bits, which is exactly the 24-bit rule × 256);
// 32-bit float by the float rule. Planar and interleaved buffers alike. Any other sample format:
// "Unsupported sample format". An empty buffer gives an empty sequence.
std::expected<std::vector<std::int32_t>, std::string> extract_pcm_samples(
    const AudioBuffer& buffer);

namespace detail {

// What `probe_and_open` reads from a track's parameters, with its defaults.
struct TrackParams {
    std::uint32_t sample_rate = 44100;
    std::uint16_t channels = 2;
    std::optional<std::uint64_t> n_frames;
};
TrackParams track_params(const AVStream& stream, bool duration_is_estimate);

}  // namespace detail

}  // namespace velutone::audio
