// The audio chain's sample representation and the scaling rules every stage follows.
//
// Samples in the chain are interleaved signed 32-bit integers at full scale 2^31 (a sample v
// stands for v / 2^31). The helpers below are the only conversions in and out of that form; they
// are pure, allocation-free and safe on any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velutone::audio {

inline constexpr std::int32_t kSampleMax = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t kSampleMin = std::numeric_limits<std::int32_t>::min();

// Signed 16-bit to the chain: value × 65,536.
constexpr std::int32_t s16_to_chain(std::int16_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 16);
}

// Signed 24-bit (sign-extended in an int32) to the chain: value × 256.
constexpr std::int32_t s24_to_chain(std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8);
}

// 32-bit float to the chain: clamp to [-1, 1], multiply by 2^31 in float, truncate toward zero;
// products at or above 2^31 saturate to 2,147,483,647 and NaN gives 0.
inline std::int32_t f32_to_chain(float v) {
    if (std::isnan(v))
        return 0;
    const float clamped = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    const float product = clamped * 2147483648.0f;
    if (product >= 2147483648.0f)
        return kSampleMax;
    return static_cast<std::int32_t>(product);
}

// The chain to 32-bit float: v × 2^-31 (the integer is first converted to float).
constexpr float chain_to_f32(std::int32_t v) {
    return static_cast<float>(v) * 4.656613e-10f;
}

// The chain to 64-bit float: v / (2^31 − 1).
constexpr double chain_to_f64(std::int32_t v) {
    return static_cast<double>(v) / 2147483647.0;
}

// 64-bit float to the chain: clamp to [-1, 1], multiply by 2^31 − 1, truncate toward zero;
// NaN gives 0. The result is always within [-2,147,483,647, 2,147,483,647].
inline std::int32_t f64_to_chain(double v) {
    if (std::isnan(v))
        return 0;
    const double clamped = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
    return static_cast<std::int32_t>(clamped * 2147483647.0);
}

}  // namespace velutone::audio
