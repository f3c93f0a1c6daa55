/*
 * Derives the container hint from a path by taking the extension of the file name alone, so a
 * dotted directory name never counts, then dropping its dot and checking the rest byte by byte for
 * well-formed UTF-8. It falls back to "flac" when there is no extension or the check fails.
 */
#include "audio/extension_hint.hpp"

#include <cstdint>
#include <string_view>

namespace velutone::audio {

namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length;
        std::uint32_t code;
        std::uint32_t min;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead byte's low bits start the code point, and `min` is the smallest value this
            // length may encode: C3 A9 gives 0x03 then 0xE9, which passes, while C0 80 gives 0,
            // which is below 0x80 and rejected as overlong.
            length = 2, code = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected before any byte past it is read.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

}  // namespace

std::string extension_hint_as_written(const std::filesystem::path& path) {
    const std::string extension = path.filename().extension().string();
    if (extension.empty())
        return "flac";
    // `extension()` keeps the leading dot, so "Song.Flac" gives ".Flac" and then "Flac".
    const std::string written = extension.substr(1);  // without the dot
    return is_valid_utf8(written) ? written : "flac";
}

}  // namespace velutone::audio
