/*
 * Checks formatDuration against a table of nanosecond counts and their texts. Below one second the
 * text has a single unit; from one minute on it is split into minutes and seconds, with hours in
 * front when there are any. Trailing zeros of a fraction are dropped.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "app/duration.hpp"

namespace {

using std::chrono::nanoseconds;

struct DurationCase {
    int64_t ns;
    const char* text;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.ns << "ns as " << c.text; }

class DurationNotation : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationNotation, Formats) {
    EXPECT_EQ(formatDuration(nanoseconds(GetParam().ns)), GetParam().text);
}

constexpr int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000, min = 60 * s, h = 60 * min;

// Lower units stay once a higher one is present, even at zero: two hours give 2h0m0s. INT64_MIN
// has no positive counterpart in int64_t, so its magnitude ends in 808 where INT64_MAX ends in
// 807.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationNotation,
    testing::Values(DurationCase{0, "0s"}, DurationCase{1, "1ns"}, DurationCase{999, "999ns"},
                    DurationCase{us, "1\u00B5s"}, DurationCase{1'500, "1.5\u00B5s"},
                    DurationCase{1'001, "1.001\u00B5s"}, DurationCase{999'999, "999.999\u00B5s"},
                    DurationCase{ms, "1ms"}, DurationCase{1'500'000, "1.5ms"},
                    DurationCase{850 * ms, "850ms"}, DurationCase{999'999'999, "999.999999ms"},
                    DurationCase{s, "1s"}, DurationCase{12'345'678'900, "12.3456789s"},
                    DurationCase{s + 1, "1.000000001s"}, DurationCase{min, "1m0s"},
                    DurationCase{min + 5'250 * ms, "1m5.25s"},
                    DurationCase{59 * min + 59 * s, "59m59s"}, DurationCase{h + 3 * s, "1h0m3s"},
                    DurationCase{2 * h, "2h0m0s"}, DurationCase{-1'500 * ms, "-1.5s"},
                    DurationCase{INT64_MIN, "-2562047h47m16.854775808s"},
                    DurationCase{INT64_MAX, "2562047h47m16.854775807s"}));

}  // namespace
