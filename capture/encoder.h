// The encoder: the ffmpeg program in its own process, fed raw frames through
// one pipe and the music's PCM through another, writing an MP4 under a
// temporary name that becomes the output's name only when it is complete.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace capture {

struct EncoderSettings {
    std::string ffmpeg; // the program's path
    std::string output;
    std::string temp; // made by make_temp_beside
    int width = 0;
    int height = 0;
    int fps = 0;
    std::string preset = "superfast"; // 60 % of veryfast's CPU time, the same size, SSIM within 0.004
    bool relayed = false;             // the frames come from jobs, converted (capture/yuv.h)
};

// The thread that writes frames into the video pipe, one at a time.
struct FrameWriter {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    const unsigned char* frame = nullptr; // posted and not yet written
    bool failed = false;                  // a write failed: ffmpeg is gone
    bool quit = false;
};

struct Encoder {
    pid_t pid = -1;
    int video = -1; // raw frames as capture/yuv.h makes them
    int log = -1;   // what ffmpeg says on its standard error
    std::thread audio;
    FrameWriter writer;
    int width = 0;
    int height = 0;
    bool convert = true; // the frames come as GL reads them; false: converted by a job
    bool job = false;    // this is a job, its frames go to the run's process
    std::vector<unsigned char> converted;
    std::string temp; // where ffmpeg writes
    std::string output;
    double cpu_seconds = 0; // ffmpeg's CPU time, once it ended
};

// The path of a program found on PATH, or "".
std::string find_program(const char* name);

// Makes an empty file with a new name beside the output, for ffmpeg to
// write. Returns "" or what failed.
std::string make_temp_beside(const std::string& output, std::string& temp);

// Where the sound (16-bit stereo at 44100 Hz) comes from: called on a thread
// of the encoder's own with what hands bytes to ffmpeg (false once ffmpeg is
// gone); returns when it has given them all.
using SoundTaker = std::function<bool(const unsigned char* data, size_t n)>;
using SoundSource = std::function<void(const SoundTaker&)>;

// Starts ffmpeg, its sound from source. Returns "" or what failed.
std::string encoder_start(Encoder& e, const EncoderSettings& s, SoundSource source);

// In a job: the frames go converted into the inherited pipe fd, through
// the same writer thread.
void encoder_start_raw(Encoder& e, int fd, int width, int height);

// Hands over one frame to be written: as GL reads it (RGBA, rows bottom up)
// or, relayed from a job, converted; it must stay until encoder_wait returns.
void encoder_post(Encoder& e, const unsigned char* frame);

// Waits until the frame posted last is written. Returns false when ffmpeg
// no longer takes frames.
bool encoder_wait(Encoder& e);

// Ends the input, waits for ffmpeg and, when every frame went in, puts the
// video under its name. Returns "" or what failed (then nothing is left
// behind). Once *stop is set (a signal handler's flag), gives up waiting:
// ffmpeg is stopped as by encoder_abort and "interrupted" returned.
std::string encoder_finish(Encoder& e, bool complete, const volatile sig_atomic_t* stop = nullptr);

// Stops ffmpeg and removes what it wrote.
void encoder_abort(Encoder& e);

} // namespace capture
