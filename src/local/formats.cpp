/*
 * Byte-level helpers for file names: UTF-8 checking, a lossy UTF-8 conversion, extension
 * extraction, ASCII lower-casing and the class of a lower-cased extension. Checking and conversion
 * step through the input one sequence at a time with utf8::sequence_length, treating a length of
 * zero as invalid. On an invalid sequence the conversion asks invalid_prefix_length how many bytes
 * one U+FFFD covers.
 */
#include "local/formats.hpp"

#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace velutone::local {

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n = utf8::sequence_length(bytes);
        if (n == 0)
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Bytes covered by one U+FFFD at the start of an invalid sequence: the maximal prefix that could
// still begin a valid sequence, and at least one byte.
static std::size_t invalid_prefix_length(std::string_view s) {
    // Needs a non-empty view, since the first byte is read unchecked. Example: E2 82 followed by
    // 'A' gives 2, because the lead allows three bytes, 82 fits and 'A' is no continuation, so
    // both bytes become one U+FFFD. E0 80 gives 1, because after E0 the second byte must be at
    // least A0.
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < len && n < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[n]);
        const bool ok = n == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        if (!ok)
            break;
        ++n;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = utf8::sequence_length(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(invalid_prefix_length(bytes));
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // ".." has its last dot at index 1, so it needs its own test. "a.tar.flac" gives "flac", and
    // "a." gives an empty extension.
    if (dot == std::string::npos || dot == 0 || name == "..")
        return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext))
        return std::nullopt;
    return ext;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte UTF-8 sequences are all at least 0x80, so they pass through untouched.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // no locale
    });
    return out;
}

FormatClass classify(std::string_view ext) {
    // Matches are exact, so "FLAC" falls to Other; this is why callers lower-case first.
    if (ext == "flac" || ext == "aiff" || ext == "aif" || ext == "wav")
        return FormatClass::Lossless;
    if (ext == "mp3" || ext == "ogg" || ext == "opus")
        return FormatClass::Lossy;
    if (ext == "m4a" || ext == "aac")
        return FormatClass::AssetReader;
    return FormatClass::Other;
}

std::string lossy_refusal(std::string_view extension) {
    return fmt::format("Lossy format ({}) not supported — please re-rip as FLAC or WAV", extension);
}

}  // namespace velutone::local
