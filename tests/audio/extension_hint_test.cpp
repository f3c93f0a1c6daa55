#include "audio/extension_hint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velutone::audio {
namespace {

TEST(ExtensionHint, AsWrittenOrFlac) {
    struct Case {
        std::string path;
        std::string hint;
    };
    const Case cases[] = {
        {"/music/song.flac", "flac"},
        {"/music/Song.FLAC", "FLAC"},  // not lower-cased
        {"/music/a.b.WaV", "WaV"},
        {"/music/no_extension", "flac"},
        {"/music/.hidden", "flac"},  // a leading dot starts no extension
        {"/music.d/track", "flac"},  // only the file name counts
        {"/music/trailing.", ""},    // an empty extension is still an extension
        {"/music/b\xc3\xa4r.\xc3\xa4iff", "\xc3\xa4iff"},  // valid UTF-8 is kept
        {"/music/bad.fl\xff", "flac"},                     // invalid UTF-8
        {"/music/bad.\xc0\xaf", "flac"},                   // overlong encoding
        {"/music/bad.\xed\xa0\x80", "flac"},               // a surrogate
        {"/music/cut.\xe2\x82", "flac"},                   // truncated sequence
    };
    for (const auto& c : cases)
        EXPECT_EQ(extension_hint_as_written(c.path), c.hint) << c.path;
}

}  // namespace
}  // namespace velutone::audio
