// The scene's modules linked with the browser toolchain's legacy GL
// emulation alone, no layer of ours (bench/web/toolchain_facts.sh): the
// link lists what the emulation lacks. Defines what the browser's shell
// otherwise would.
#include "mp3lib/mp3.h"
#include "setup/show_setup.h"
#include "zelvar.h"

volatile sig_atomic_t MP3_frames = 0;
volatile sig_atomic_t MP3_eof = 0;

int main()
{
    show_setup::mount_data();
    Init();
    Render(0);
    return 0;
}
