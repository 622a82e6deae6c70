// show_facts: the show's facts as shell assignments, so that the shell tests
// and benchmarks take them from the headers that hold them rather than
// writing them again. tests/support/facts.sh evaluates its output.
#include "mp3lib/pcm.h"
#include "setup/show_setup.h"
#include "timeline.h"

#include <cstdio>

int main()
{
    std::printf("pcm_sample_rate=%d\n", pcm::sample_rate);
    std::printf("pcm_channels=%d\n", pcm::channels);
    std::printf("pcm_bytes_per_second=%d\n", pcm::bytes_per_second);
    std::printf("pcm_frame_bytes=%d\n", pcm::frame_bytes);
    std::printf("pcm_burst_max=%d\n", pcm::burst_max);
    std::printf("pcm_lead_bytes=%d\n", pcm::lead_bytes);
    std::printf("show_thresholds='%d %d %d %d %d %d'\n", timeline::feny_at, timeline::nyil_at, timeline::indul_at,
        timeline::everybeat_at, timeline::indul2_at, timeline::vege_at);
    std::printf("show_archive=%s\nshow_music=%s\n", show_setup::archive_name, show_setup::music_name);
    return 0;
}
