// Sound output. Stand-in until the music is built: there is never a device
// and no music plays.
#include "mp3lib/mp3.h"

volatile sig_atomic_t MP3_frames = 0;
volatile sig_atomic_t MP3_eof = 0;

int MP3_OpenDevice(const char*) { return 0; }
void MP3_CloseDevice() {}
int MP3_Play(const char*) { return 0; }
void MP3_Stop() {}
