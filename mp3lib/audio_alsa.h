// The ALSA output for when there is no OSS device: a pipe whose write end the
// pump writes to as it would to the device, and a bridge thread that plays
// what comes out of the pipe on ALSA's default PCM.
#pragma once

namespace alsa_bridge {

// Starts the bridge thread, which opens ALSA's "default" PCM for 16-bit
// stereo at 44100 Hz. Returns the pipe's write end (non-blocking; a write of
// up to one burst is whole or nothing, and select reports room only when a
// whole burst fits) and sets outburst to the burst the pump should write;
// returns -1 after one line on standard error when ALSA fails. An open that
// does not answer within a second is said in one line and left to finish
// on the bridge thread: the pipe then takes nothing until it does. An
// output still open is closed first.
int open(int* outburst);

// Stops the bridge: queued sound is dropped, the thread is joined, the PCM
// closed and both pipe ends closed. Nothing when the bridge is not open.
void close();

bool active();

// Bytes handed to ALSA since open (snd_pcm_writei's count).
long long bytes_played();

// CPU time the bridge thread has used so far, in seconds (0 when not open).
double thread_cpu_seconds();

} // namespace alsa_bridge
