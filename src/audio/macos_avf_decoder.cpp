/*
 * Wraps the platform asset reader handle in a move-only decoder. open checks the path bytes, opens
 * the reader, checks the stated rate and channel count against the chains' bounds, and only then
 * fills the public fields. read_chunk copies each chunk the bridge hands out into a vector and
 * gives the bridge's buffer back. A moved-from decoder holds a null handle, and read_chunk yields
 * nothing from it.
 */
#include "audio/macos_avf_decoder.hpp"

#include <fmt/format.h>

#include <utility>

#include "audio/format_bounds.hpp"
#include "platform/avf_bridge.hpp"

namespace velutone::audio {

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose sequence would run past the end is refused before any continuation
        // byte is read.
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each sequence length may encode; anything below it is an
        // overlong form. For example, the bytes C0 80 build cp 0, which is below 0x80, so they are
        // refused.
        const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::expected<AVFDecoder, std::string> AVFDecoder::open(const std::filesystem::path& path) {
    // On this platform native() is the byte string itself, so the checks below run on exactly the
    // bytes handed to the bridge.
    const std::string& bytes = path.native();
    if (!valid_utf8(bytes))
        return std::unexpected("Path is not valid UTF-8");
    // A NUL would cut short the C string passed to avf_open, so such a path is refused before the
    // open.
    if (const auto nul = bytes.find('\0'); nul != std::string::npos) {
        return std::unexpected(fmt::format(
            "[AVF] CString error: nul byte found in provided data at position: {}", nul));
    }
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t duration = 0;
    AvfHandle* handle = avf_open(bytes.c_str(), &rate, &channels, &duration);
    if (handle == nullptr)
        return std::unexpected(fmt::format("[AVF] Failed to open {:?}", bytes));
    // The decoder owns the handle from here on, so every later return closes the reader through
    // the destructor.
    AVFDecoder decoder(handle);
    if (auto refused = check_source_format(rate, channels); !refused)
        return std::unexpected(refused.error());  // closes the reader
    // A reported duration of 0 leaves duration_ms empty.
    if (duration != 0)
        decoder.duration_ms = duration;
    decoder.sample_rate = rate;
    decoder.channels = channels;
    return decoder;
}

AVFDecoder::~AVFDecoder() {
    avf_close(handle_);
}

AVFDecoder::AVFDecoder(AVFDecoder&& other) noexcept
    : duration_ms(other.duration_ms),
      sample_rate(other.sample_rate),
      channels(other.channels),
      finished(other.finished),
      handle_(std::exchange(other.handle_, nullptr)) {}

AVFDecoder& AVFDecoder::operator=(AVFDecoder&& other) noexcept {
    if (this != &other) {
        avf_close(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        duration_ms = other.duration_ms;
        sample_rate = other.sample_rate;
        channels = other.channels;
        finished = other.finished;
    }
    return *this;
}

std::optional<std::vector<float>> AVFDecoder::read_chunk() {
    if (finished || handle_ == nullptr)
        return std::nullopt;
    float* chunk = nullptr;
    std::size_t count = 0;
    // Success needs status 1 plus a non-null, non-empty chunk; anything else ends the stream.
    if (avf_read_chunk(handle_, &chunk, &count) == 1 && chunk != nullptr && count != 0) {
        std::vector<float> out(chunk, chunk + count);
        avf_free_chunk(chunk);
        return out;
    }
    // The chunk pointer is handed back on the failing path too; finished then keeps later calls
    // from reaching the reader.
    avf_free_chunk(chunk);
    finished = true;
    return std::nullopt;
}

}  // namespace velutone::audio
