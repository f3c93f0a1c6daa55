/*
 * Drives negotiate_output_rate against scripted hardware properties, one table row per edge case,
 * with 192000 Hz as the target. For each row it checks the returned rate, the rates the device was
 * asked to set, and the exact text printed to standard output and standard error. device() builds
 * the base script and with() edits a copy of it inline. The rows show how a rate is picked: the
 * highest listed rate not above the target wins, or the lowest listed rate when every one is above
 * it. When a query or a set fails, the code falls back to the current rate or the target. A
 * separate test pins how rate_from_device turns doubles into 32-bit rates.
 */
#include "audio/macos_coreaudio.hpp"
#include "platform/scripted_hw_properties.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velutone::audio::macos_coreaudio {
namespace {

using platform::HwResult;
using platform::RateRange;
using platform::ScriptedHardwareProperties;
using test::PrintTo;

// One row: its test name, the device script, the expected return, the rates set in order (empty
// when no set is attempted), and the complete expected stdout and stderr text.
struct Case {
    std::string name;
    ScriptedHardwareProperties device;
    std::uint32_t result;
    std::vector<double> sets;
    std::string out;  // standard output, every line
    std::string err;  // standard error
};

// The nominal-rate read succeeds with status 0 and yields `current`, and the range list is
// `ranges`; every other field keeps the script's default.
ScriptedHardwareProperties device(double current, std::vector<RateRange> ranges) {
    ScriptedHardwareProperties d;
    d.nominal = {0, current};
    d.ranges = std::move(ranges);
    return d;
}

// Takes the script by value, applies `change` to that copy and returns it, so a row can alter a
// few fields of a device() result in place.
template <typename F>
ScriptedHardwareProperties with(ScriptedHardwareProperties d, F change) {
    change(d);
    return d;
}

std::vector<Case> cases() {
    // First stdout line shared by every row whose device reports 48000 Hz.
    const std::string at48 = "[CoreAudio] Device current nominal rate: 48000Hz\n";
    return {
        {"PicksTheHighestStandardRateOfTheRanges",
         device(48000, {{44100, 44100}, {48000, 96000}}),
         96000,
         {96000},
         at48 + "[CoreAudio] Device supports: [44100, 48000, 88200, 96000]\n"
                "[CoreAudio] ✅ Device set to 96000Hz\n",
         ""},
        {"AFixedRangeAddsItsOwnRate",
         device(48000, {{32000, 32000}}),
         32000,
         {32000},
         at48 + "[CoreAudio] Device supports: [32000]\n[CoreAudio] ✅ Device set to 32000Hz\n",
         ""},
        {"OnlyRatesAboveTheTargetGiveTheLowest",
         device(48000, {{384000, 384000}, {352800, 352800}}),
         352800,
         {352800},
         at48 + "[CoreAudio] Device supports: [352800, 384000]\n"
                "[CoreAudio] ✅ Device set to 352800Hz\n",
         ""},
        {"NoStandardRateInARangeKeepsTheCurrentRate",
         device(48000, {{1000, 2000}}),
         48000,
         {},
         at48 + "[CoreAudio] Device supports: []\n"
                "[CoreAudio] ✅ Device already at optimal rate 48000Hz\n",
         ""},
        {"AlreadyAtTheTarget",
         device(192000, {{8000, 192000}}),
         192000,
         {},
         "[CoreAudio] Device current nominal rate: 192000Hz\n"
         "[CoreAudio] Device supports: [44100, 48000, 88200, 96000, 176400, 192000]\n"
         "[CoreAudio] ✅ Device already at optimal rate 192000Hz\n",
         ""},
        {"BothReadsFailingFallBackToTheTarget",
         with(device(48000, {{48000, 96000}}),
              [](auto& d) {
                  // The nominal read and the rate-list size query both fail with -50, so the
                  // printed current rate and the supported list are both 0. With no usable rate,
                  // the target is returned and nothing is set.
                  d.nominal = {-50, 0};
                  d.size = HwResult<std::uint32_t>{-50, 0};
              }),
         192000,
         {},
         "[CoreAudio] Device current nominal rate: 0Hz\n[CoreAudio] Device supports: [0]\n"
         "[CoreAudio] ⚠️ No usable rate found, falling back to 192000Hz\n",
         "[CoreAudio] ⚠️ Could not query supported rates: Could not get rate list size (error "
         "-50) — using current\n"},
        {"AnEmptyRateListCountsAsAFailedSizeQuery",
         with(device(44100, {}), [](auto&) {}),
         44100,
         {},
         "[CoreAudio] Device current nominal rate: 44100Hz\n"
         "[CoreAudio] Device supports: [44100]\n"
         "[CoreAudio] ✅ Device already at optimal rate 44100Hz\n",
         "[CoreAudio] ⚠️ Could not query supported rates: Could not get rate list size (error "
         "0) "
         "— using current\n"},
        {"AFailedRateListReadUsesTheCurrentRate",
         with(device(96000, {{44100, 192000}}), [](auto& d) { d.ranges_status = 7; }),
         96000,
         {},
         "[CoreAudio] Device current nominal rate: 96000Hz\n"
         "[CoreAudio] Device supports: [96000]\n"
         "[CoreAudio] ✅ Device already at optimal rate 96000Hz\n",
         "[CoreAudio] ⚠️ Could not query supported rates: Could not get rate list (error 7) "
         "— "
         "using current\n"},
        {"AFailedReReadReportsTheChoice",
         with(device(48000, {{48000, 96000}}),
              [](auto& d) {
                  // Only the read-back after a successful set fails; the requested 96000 is still
                  // returned and reported as set.
                  d.reread = HwResult<double>{-1, 0};
              }),
         96000,
         {96000},
         at48 + "[CoreAudio] Device supports: [48000, 88200, 96000]\n"
                "[CoreAudio] ✅ Device set to 96000Hz\n",
         ""},
        {"AReReadOfAnotherRateIsReturned",
         with(device(48000, {{48000, 96000}}),
              [](auto& d) {
                  // The read-back succeeds with 88200.7, which is truncated to 88200 and returned
                  // in place of the requested 96000, with a warning line.
                  d.reread = HwResult<double>{0, 88200.7};
              }),
         88200,
         {96000},
         at48 + "[CoreAudio] Device supports: [48000, 88200, 96000]\n"
                "[CoreAudio] ⚠️ Requested 96000Hz, device reports 88200Hz\n",
         ""},
        {"AFailedSetKeepsTheCurrentRate",
         with(device(48000, {{48000, 96000}}), [](auto& d) { d.set_status = -10; }),
         48000,
         {96000},
         at48 + "[CoreAudio] Device supports: [48000, 88200, 96000]\n"
                "[CoreAudio] ⚠️ Set 96000Hz failed (error -10), using current 48000Hz\n",
         ""},
        {"AFailedSetAfterAFailedReadReturnsZero",
         with(device(48000, {{96000, 96000}}),
              [](auto& d) {
                  // The current rate reads as 0 and the set also fails, so the returned value is
                  // that 0 rather than the target.
                  d.nominal = {3, 0};
                  d.set_status = 9;
              }),
         0,
         {96000},
         "[CoreAudio] Device current nominal rate: 0Hz\n[CoreAudio] Device supports: [96000]\n"
         "[CoreAudio] ⚠️ Set 96000Hz failed (error 9), using current 0Hz\n",
         ""},
        {"NoDefaultDevice",
         with(device(48000, {{48000, 96000}}),
              [](auto& d) {
                  // The default-device lookup fails: stdout stays empty, nothing is set, and the
                  // target 192000 is returned.
                  d.device = {1852797029, 0};
              }),
         192000,
         {},
         "",
         "[CoreAudio] Could not get default output device (error 1852797029)\n"},
        {"DeviceZeroWithSuccess",
         with(device(48000, {{48000, 96000}}),
              [](auto& d) {
                  // Status 0 with device id 0 is also treated as having no device, giving the same
                  // error line and the same target return.
                  d.device = {0, 0};
              }),
         192000,
         {},
         "",
         "[CoreAudio] Could not get default output device (error 0)\n"},
    };
}

class Negotiation : public testing::TestWithParam<Case> {};

TEST_P(Negotiation, FollowsTheDevice) {
    // The row is copied here; the rates that the call records in c.device.sets are compared with
    // the row's expectation afterwards.
    Case c = GetParam();
    std::uint32_t result = 0;
    std::string out, err;
    {
        test::CapturedFd capture_out(1);
        test::CapturedFd capture_err(2);
        // Rows that return 192000 without any set are taking the fallback paths.
        result = negotiate_output_rate(c.device, 192000);
        out = capture_out.text();
        err = capture_err.text();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(c.device.sets, c.sets);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
}

// Each row's name becomes its test name, so the names must be unique and made only of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(EdgeCases, Negotiation, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Truncates toward zero, so 48000.9 becomes 48000. Negative values and NaN of either sign give 0.
// 5e9 and infinity saturate at 4294967295, and that maximum itself converts exactly.
TEST(RateFromDevice, TruncatesAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, std::uint32_t> cases[] = {
        {48000.9, 48000},
        {0.5, 0},
        {-1.0, 0},
        {nan, 0},
        {-nan, 0},
        {5e9, 4294967295u},
        {std::numeric_limits<double>::infinity(), 4294967295u},
        {4294967295.0, 4294967295u}};
    // Streaming `in` names the input of any row that fails.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(rate_from_device(in), out) << in;
}

}  // namespace
}  // namespace velutone::audio::macos_coreaudio
