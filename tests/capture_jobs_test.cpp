// How many jobs a capture starts and how many renderer threads each gets:
// both from the cores this process may use, not all the machine has.
#include "capture/jobs.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

// Runs the test's thread on the first of its usable cores alone until the
// end of the scope, as `taskset -c` would.
class OneCore {
public:
    OneCore()
    {
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t saved_;
};

TEST(CaptureJobs, CoresAreTheOnesThisProcessMayUse)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int cores = CPU_COUNT(&all);
    EXPECT_EQ(capture::usable_cores(), cores);
    EXPECT_EQ(capture::renderer_threads(1), cores);
    {
        const OneCore limited;
        EXPECT_EQ(capture::usable_cores(), 1);
        EXPECT_EQ(capture::jobs_for_cores(), 1);
        // One job on one core gets one thread, whatever the machine has.
        EXPECT_EQ(capture::renderer_threads(1), 1);
        EXPECT_EQ(capture::renderer_threads(2), 1);
    }
    EXPECT_EQ(capture::usable_cores(), cores);
}

TEST(CaptureJobs, EveryJobGetsAThreadAndEveryTwoCoresAJob)
{
    const int cores = capture::usable_cores();
    EXPECT_EQ(capture::jobs_for_cores(), std::max(1, cores / 2));
    for (const int jobs : {1, 2, 3, cores, cores + 1, 4 * cores}) {
        const int threads = capture::renderer_threads(jobs);
        EXPECT_GE(threads, 1) << jobs << " jobs";
        // Shared out: the jobs' threads together never outnumber the cores,
        // unless each job has only its one.
        EXPECT_TRUE(threads * jobs <= cores || threads == 1) << jobs << " jobs get " << threads << " threads each";
    }
}

} // namespace
