/*
 * Checks the first UTF-8 sequence of a string: the lead byte sets the length, the code point's
 * first bits and the smallest value that length may encode, each following byte must be a
 * continuation byte, and the decoded value must lie in range.
 */
#include "utf8.hpp"

#include <cstdint>

namespace velutone::utf8 {

std::size_t sequence_length(std::string_view s) {
    if (s.empty())
        return 0;
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused as overlong; ED A0 80
    // decodes to 0xD800, a surrogate, and is refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace velutone::utf8
