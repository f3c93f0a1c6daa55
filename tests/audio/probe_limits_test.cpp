// Sources whose bytes ask the container reader for more than it may give: they fail to open and
// take nothing for it.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/audio_fixtures.hpp"
#include "audio/decoder.hpp"

namespace velutone::audio {
namespace {

using test::DecodedSource;

TEST(ProbeFailures, EmptySourceInMemory) {
    const DecodedSource d = test::decode_source(
        std::make_unique<test::MemorySource>(std::vector<std::uint8_t>{}), "wav");
    EXPECT_TRUE(d.open_error.starts_with("Failed to probe format: ")) << d.open_error;
}

// A WAV header whose INFO list claims about 4 GB and whose one tag claims 1.9 GB, before 200
// bytes of samples: the container reader would allocate and clear the tag's size. The probe fails
// without taking that memory (the process's peak resident size stays far below it).
TEST(ProbeFailures, HeaderSizesDoNotBecomeAllocations) {
    std::vector<std::uint8_t> bytes;
    auto put = [&](std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); };
    auto u16 = [&](std::uint16_t v) {
        bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    };
    put("RIFF");
    u32(0x1306);
    put("WAVEfmt ");
    u32(16);
    u16(1);  // integer PCM, mono, 8000 Hz, 16 bits
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    put("LIST");
    u32(0xFE00001A);
    put("INFOISFT");
    u32(0x6F66000E);
    put("rmat_w.27.100");
    bytes.push_back(0);
    put("data");
    u32(200);
    bytes.resize(bytes.size() + 200, 0x11);
    const auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    const long before = peak_kib();
    const DecodedSource d =
        test::decode_source(std::make_unique<test::MemorySource>(std::move(bytes)), "wav");
    EXPECT_TRUE(d.open_error.starts_with("Failed to probe format: ")) << d.open_error;
    EXPECT_LT(peak_kib() - before, 512 * 1024);
}

}  // namespace
}  // namespace velutone::audio
