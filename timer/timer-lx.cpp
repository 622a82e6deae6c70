// Wall clock. Readings come from the monotonic clock rather than the time of
// day, so that setting the system clock back cannot throw the show forward.
#include "timer/timer.h"

#include <cstdint>
#include <ctime>

namespace {

unsigned int RelativeTime = 0;

unsigned int monotonic_micros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Unsigned 32-bit arithmetic on purpose: the count wraps modulo 2^32.
    return static_cast<uint32_t>(ts.tv_sec) * 1000000u + static_cast<uint32_t>(ts.tv_nsec / 1000);
}

TimerSource source = monotonic_micros;

} // namespace

unsigned int GetTimer()
{
    return source();
}

int uGetTimer()
{
    return static_cast<int>(GetTimer());
}

long double GetRelativeTime()
{
    const unsigned int now = GetTimer();
    const unsigned int d = now - RelativeTime; // modulo 2^32: a wrap still measures right
    RelativeTime = now;
    // The multiplier is the float nearest to 1e-6; the product is left unrounded.
    constexpr float micro = 0.000001f;
    return static_cast<long double>(d) * micro;
}

void InitTimer()
{
    GetRelativeTime();
}

void SetTimerSource(TimerSource s)
{
    source = s ? s : monotonic_micros;
}
