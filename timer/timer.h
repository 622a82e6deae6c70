// Wall clock: a wrapping 32-bit microsecond count and the seconds elapsed
// between two calls, from which the frame loop sums the show time.
#pragma once

unsigned int GetTimer();       // current microsecond reading, wraps every 2^32 us
int uGetTimer();               // the same reading as a signed int
long double GetRelativeTime(); // seconds since the previous call (or InitTimer)
void InitTimer();              // sets the reference point to now

// Replaces the source of microsecond readings (null restores the system
// clock). Lets tests drive the clock through wraps and repeats.
using TimerSource = unsigned int (*)();
void SetTimerSource(TimerSource source);
