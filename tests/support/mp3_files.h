// Music files for the tests and benchmarks, made on the spot: audio from
// sox, encoded by lame, and the reference PCM from the mpg123 program.
#pragma once

#include <string>

namespace mp3files {

// A fresh folder for this process's files, removed at exit.
const std::string& folder();

// Encodes `seconds` of a sweep over pink noise (stereo, 44100 Hz) with the
// given lame options into folder()/name; returns the path. Made once.
std::string make(const std::string& name, double seconds, const std::string& lame_options);

// The whole file decoded by the mpg123 program to 16-bit stereo at the
// stream's own rate, nothing skipped or resampled.
std::string reference_pcm(const std::string& path);

// The whole file decoded through MP3_Init and MP3_DecodeFrame.
std::string decode_all(const std::string& path);

} // namespace mp3files
