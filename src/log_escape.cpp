#include "log_escape.hpp"

#include "utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace velutone::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::uint8_t byte_at(std::string_view text, std::size_t at) {
    return static_cast<std::uint8_t>(text[at]);
}

void append_hex_byte(std::string& out, std::uint8_t byte) {
    out += "\\x";
    // High nibble first: 0x1b becomes "\x1b".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
}

// One byte below 0x80.
void append_ascii(std::string& out, char c) {
    switch (c) {
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7f)
        append_hex_byte(out, byte);
    else
        out.push_back(c);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::uint8_t lead = byte_at(text, at);
        if (lead < 0x80) {
            append_ascii(out, text[at]);
            ++at;
            continue;
        }
        const std::size_t length = utf8::sequence_length(text.substr(at));
        // Only the lead byte is escaped before moving on by one byte. Every byte of a broken
        // sequence thus gets its own \xHH, and a valid sequence right after it is still copied.
        if (length == 0) {
            append_hex_byte(out, lead);
            ++at;
        } else if (lead == 0xc2 && byte_at(text, at + 1) <= 0x9f) {
            // U+0080..U+009F, the C1 controls (CSI, NEL, OSC...).
            const std::uint8_t code = byte_at(text, at + 1);
            out += "\\u{";
            out.push_back(kHex[code >> 4]);
            out.push_back(kHex[code & 0xf]);
            out.push_back('}');
            at += length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace velutone::log
