// Music: the MPEG audio frame reader and the sound output pumped from a
// 10 ms timer signal, which also keeps the music position and the end flag.
#pragma once

#include <csignal>
#include <cstdio>

// Frame reader.
void MP3_Init(FILE* file);
// Decodes the next frame to out (room for 4608 bytes) as 16-bit stereo PCM;
// returns the bytes written, 0 when nothing was decoded (the end), or
// MP3_SEARCHING when the resync went as far as one call may through junk
// and goes on at the next call. channel_select -1 decodes both channels; -2
// reads and validates without decoding.
int MP3_DecodeFrame(unsigned char* out, short channel_select);
constexpr int MP3_SEARCHING = -1;

// Sound output and playback.
int MP3_OpenDevice(const char* device); // null: the default device
void MP3_CloseDevice();
int MP3_Play(const char* filename);
void MP3_Stop();

// Written by the signal handler, read by the main thread without locks.
extern volatile sig_atomic_t MP3_frames; // frames decoded since MP3_Play
extern volatile sig_atomic_t MP3_eof;    // 1 once decoding yielded nothing
