/*
 * Converts interleaved frames of any channel count to interleaved stereo: mono is duplicated,
 * stereo copied, and wider layouts mixed through a gain matrix. roles assigns each channel
 * position a role, fold_matrix turns roles into per-side gains and normalises each side to sum 1,
 * and to_stereo applies those gains to every frame and saturates the sums into int32.
 */
#include "playback/stereo_fold.hpp"

#include <cmath>
#include <limits>

namespace velutone::playback {

namespace {

// One over the square root of two, the amplitude factor for -3 dB.
constexpr double kMinus3dB = 0.7071067811865476;

enum class Role { front_left, front_right, centre, lfe, left, right };

std::vector<Role> roles(std::size_t channels) {
    using R = Role;
    switch (channels) {
        case 3:
            return {R::front_left, R::front_right, R::centre};
        case 4:
            return {R::front_left, R::front_right, R::left, R::right};
        case 5:
            return {R::front_left, R::front_right, R::centre, R::left, R::right};
        case 6:
            return {R::front_left, R::front_right, R::centre, R::lfe, R::left, R::right};
        case 7:
            // The fifth of seven channels also gets the centre role and so feeds both sides.
            return {R::front_left, R::front_right, R::centre, R::lfe, R::centre, R::left, R::right};
        case 8:
            return {R::front_left, R::front_right, R::centre, R::lfe,
                    R::left,       R::right,       R::left,   R::right};
        // Beyond 8 channels the 7.1 roles are extended: index 8 goes left, 9 right, 10 left, and
        // so on.
        default: {
            std::vector<R> r = {R::front_left, R::front_right, R::centre, R::lfe,
                                R::left,       R::right,       R::left,   R::right};
            for (std::size_t c = r.size(); c < channels; ++c) {
                r.push_back(c % 2 == 0 ? R::left : R::right);
            }
            return r;
        }
    }
}

std::int32_t saturate(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    // Sums at or past the int32 limits clamp; anything else is inside the range and the cast
    // truncates toward zero.
    if (v >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::vector<FoldGains> fold_matrix(std::size_t channels) {
    std::vector<FoldGains> m;
    double left_sum = 0.0;
    double right_sum = 0.0;
    for (Role role : roles(channels)) {
        FoldGains g;
        switch (role) {
            case Role::front_left:
                g.left = 1.0;
                break;
            case Role::front_right:
                g.right = 1.0;
                break;
            case Role::centre:
                g.left = g.right = kMinus3dB;
                break;
            case Role::lfe:
                break;
            case Role::left:
                g.left = kMinus3dB;
                break;
            case Role::right:
                g.right = kMinus3dB;
                break;
        }
        left_sum += g.left;
        right_sum += g.right;
        m.push_back(g);
    }
    // For 6 channels the left gains 1, 0.7071 and 0.7071 sum to 2.4142, so front left becomes
    // about 0.414 and centre and side left about 0.293 each. Every role list holds both front
    // channels, so neither sum is zero.
    for (auto& g : m) {
        g.left /= left_sum;
        g.right /= right_sum;
    }
    return m;
}

std::vector<std::int32_t> to_stereo(std::span<const std::int32_t> samples, std::size_t channels) {
    if (channels == 0) {
        return {};
    }
    // Integer division drops a partial frame: 7 samples of 3 channels give 2 frames.
    const std::size_t frames = samples.size() / channels;
    std::vector<std::int32_t> out;
    out.reserve(frames * 2);
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) {
            out.push_back(samples[i]);
            out.push_back(samples[i]);
        }
        return out;
    }
    if (channels == 2) {
        // Only whole frames are copied, leaving out an odd trailing sample.
        out.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * 2));
        return out;
    }
    const std::vector<FoldGains> m = fold_matrix(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        double left = 0.0;
        double right = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            // Summing in double keeps intermediate totals from overflowing before saturate.
            const double s = samples[i * channels + c];
            left += s * m[c].left;
            right += s * m[c].right;
        }
        out.push_back(saturate(left));
        out.push_back(saturate(right));
    }
    return out;
}

}  // namespace velutone::playback
