/*
 * Feeds the timer functions scripted clock readings and checks the exact seconds they return.
 * InitTimer takes one reading as the reference and GetRelativeTime takes one more, so the order of
 * calls decides which scripted value each one sees. The last test instead times a real sleep, with
 * no fake source installed.
 */
#include "timer/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned int> readings;
size_t next_reading = 0;

unsigned int fake_clock()
{
    // at() throws once the script runs out, so an extra clock read fails the test.
    return readings.at(next_reading++);
}

class WallClock : public ::testing::Test {
protected:
    void use(std::vector<unsigned int> r)
    {
        readings = std::move(r);
        next_reading = 0;
        SetTimerSource(fake_clock);
    }
    void TearDown() override { SetTimerSource(nullptr); }
};

// The multiplier is the float nearest to 1e-6, not 1e-6 itself.
constexpr long double micro = 0.000001f;

TEST_F(WallClock, IntervalsAreDifferencesModulo2To32)
{
    struct Case {
        unsigned int from, to;
        unsigned long long expected_micros;
    };
    // Across the wrap, 296 - 4294967000 is negative, and adding 4294967296 gives 592.
    const Case cases[] = {
        {1000, 1000, 0},                                       // same microsecond
        {1000, 1001, 1}, {4294967000u, 296u, 592},             // across the wrap
        {4294967295u, 0u, 1}, {0, 4294967295u, 4294967295ull}, // the largest step
        {500, 499, 4294967295ull},                             // clock read backwards: a huge step, not negative
    };
    for (const auto& c : cases) {
        use({c.from, c.to});
        InitTimer();
        EXPECT_EQ(GetRelativeTime(), static_cast<long double>(c.expected_micros) * micro) << c.from << " -> " << c.to;
    }
}

TEST_F(WallClock, SecondsUseTheFloatMultiplierUnrounded)
{
    use({0, 1000000});
    InitTimer();
    const long double one_second = GetRelativeTime();
    EXPECT_NE(one_second, 1.0L);
    EXPECT_EQ(one_second, 0.999999997475242707878351211547851562L);
}

TEST_F(WallClock, EachCallMovesTheReferencePoint)
{
    // Differences are 20, 40 and 0; a fixed reference would give 60 for the second.
    use({10, 30, 70, 70});
    InitTimer();
    EXPECT_EQ(GetRelativeTime(), 20 * micro);
    EXPECT_EQ(GetRelativeTime(), 40 * micro);
    EXPECT_EQ(GetRelativeTime(), 0.0L);
}

TEST_F(WallClock, SignedReadingIsTheSameBits)
{
    use({4294967295u, 2147483648u, 5});
    EXPECT_EQ(uGetTimer(), -1);
    // Written as a subtraction because 2147483648 does not fit in an int.
    EXPECT_EQ(uGetTimer(), -2147483647 - 1);
    EXPECT_EQ(GetTimer(), 5u);
}

TEST(MonotonicClock, MeasuresARealPause)
{
    InitTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long double s = GetRelativeTime();
    // Exactly 20000 microseconds already comes out just under 0.02 with the float multiplier.
    EXPECT_GE(s, 0.019L);
    EXPECT_LT(s, 5.0L); // generous: only a wildly wrong clock fails this
}

} // namespace
