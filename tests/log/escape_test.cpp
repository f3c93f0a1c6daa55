// Text from outside quoted in a diagnostic line: control characters, the backslash and broken
// UTF-8 come out as visible escapes, printable text unchanged, and the escaped text formats
// into a line of the program's own words.
#include "log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velutone::log {
namespace {

using namespace std::string_view_literals;

struct Case {
    const char* name;
    std::string_view text;
    std::string_view shown;
};

TEST(Escaped, ShowsEveryControlAndBrokenByteVisibly) {
    const Case cases[] = {
        {"plain text", "Aurelia Stein", "Aurelia Stein"},
        {"empty", "", ""},
        {"printable UTF-8", "Sieben Brücken — gefälscht ♪ 𝄞", "Sieben Brücken — gefälscht ♪ 𝄞"},
        {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"forged line", "Ende\r\n[Stream] Error: gefälscht", "Ende\\r\\n[Stream] Error: gefälscht"},
        {"terminal title", "\x1b]0;gekapert\x07", "\\x1b]0;gekapert\\x07"},
        {"NUL and the C0 range ends", "a\0b\x01\x1f"sv, "a\\x00b\\x01\\x1f"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"backslash", "AC\\DC \\n", "AC\\\\DC \\\\n"},
        {"C1 first and last", "\xc2\x80|\xc2\x9f", "\\u{80}|\\u{9f}"},
        {"C1 CSI and NEL",
         "\xc2\x9b"
         "2J\xc2\x85",
         "\\u{9b}2J\\u{85}"},
        {"first character after C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"lone continuation byte",
         "a\x9b"
         "b",
         "a\\x9bb"},
        {"lone lead byte at the end", "ab\xc3", "ab\\xc3"},
        {"lead byte before ASCII", "\xc3(", "\\xc3("},
        {"cut three-byte sequence", "\xe2\x99x", "\\xe2\\x99x"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"bytes never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
        {"Latin-1 text", "gef\xe4lscht", "gef\\xe4lscht"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escaped(c.text), c.shown) << c.name;
}

TEST(Escaped, NeverLeavesAControlByteForAnyByte) {
    // Every byte, alone and after the lead byte of the C1 range, comes out as printable ASCII,
    // except the characters U+00A0..U+00BF, which that lead byte and the byte make.
    const auto printable_ascii = [](const std::string& shown) {
        for (const char c : shown)
            if (const auto u = static_cast<unsigned char>(c); u < 0x20 || u >= 0x7f)
                return false;
        return true;
    };
    for (int b = 0; b < 256; ++b) {
        const std::string alone(1, static_cast<char>(b));
        EXPECT_TRUE(printable_ascii(escaped(alone))) << "byte " << b << ": " << escaped(alone);
        const std::string after_lead = "\xc2" + alone;
        if (b >= 0xa0 && b <= 0xbf)
            EXPECT_EQ(escaped(after_lead), after_lead) << "byte " << b;
        else
            EXPECT_TRUE(printable_ascii(escaped(after_lead)))
                << "C2 " << b << ": " << escaped(after_lead);
    }
}

TEST(Outside, EscapesOnlyTheQuotedPartsOfALine) {
    const std::string artist = "\x1b]0;x\x07";
    const std::string title = "t\r\n[Stream] Error: y";
    EXPECT_EQ(fmt::format("[Metadata] {} — {}", outside(artist), outside(title)),
              "[Metadata] \\x1b]0;x\\x07 — t\\r\\n[Stream] Error: y");
    EXPECT_EQ(fmt::format("[{:>6}]", outside("a\n")), "[   a\\n]");
}

}  // namespace
}  // namespace velutone::log
