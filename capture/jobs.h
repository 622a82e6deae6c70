// A capture run as several processes: job i of N goes through every frame
// of the show as a capture does, draws and reads back only the frames of
// the section whose place in it is i modulo N, and sends them through a
// pipe, converted as the encoder takes them (capture/yuv.h). The run's own
// process takes the frames in turn from the jobs and feeds the one encoder,
// so the video is the one a single process makes, frame for frame, with its
// sound encoded once.
#pragma once

#include "capture/options.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

// The cores this process may run on: its affinity (taskset, a container's
// share), not all the machine has. At least one.
int usable_cores();

// The jobs that make a run fastest here: one for every two usable cores (a
// job's renderer and the encoder each use more than one), at least one.
int jobs_for_cores();

// The renderer threads each of `jobs` jobs gets (LP_NUM_THREADS, unless set):
// the usable cores shared out, at least one.
int renderer_threads(int jobs);

struct Jobs {
    std::vector<pid_t> pids;
    std::vector<int> frames; // the read end of each job's pipe
    int ended = -1;          // the job whose frames stopped coming, if one did
};

// Starts o.jobs processes of this program with o's section; returns "" or
// what failed (then none runs).
std::string jobs_start(Jobs& j, const Options& o);

// Reads the section's frame number `index` (from 0) from its job. Returns
// false when the job ended before sending it.
bool jobs_read(Jobs& j, int64_t index, unsigned char* frame, size_t bytes);

// Waits for the jobs; returns "" or which failed and how.
std::string jobs_finish(Jobs& j);

// Stops the jobs and waits for them. Returns "" or, when a job's frames
// stopped coming because it failed, which and how: the cause to report, not
// what it did to the rest.
std::string jobs_stop(Jobs& j);

} // namespace capture
