// The fake OSS device the music tests play into: its answers, its queue that
// drains in real time, its capture, and that other descriptors pass through.
#include "tests/support/files.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long getblksize = 0xC0045004, reset = 0x5000, setfmt = 0xC0045005, stereo = 0xC0045003,
                        speed = 0xC0045002;

std::string temp_path(const char* name)
{
    return testing::TempDir() + "fake_dsp_test_" + std::to_string(getpid()) + "_" + name;
}

using testfiles::slurp;

class FakeDsp : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : {"FAKEDSP_PATH", "FAKEDSP_CAPTURE", "FAKEDSP_LOG", "FAKEDSP_BLKSIZE", "FAKEDSP_QUEUE",
                 "FAKEDSP_BYTERATE", "FAKEDSP_REFUSE", "FAKEDSP_FORMAT", "FAKEDSP_MONO", "FAKEDSP_RATE",
                 "FAKEDSP_SHORT", "FAKEDSP_EINTR", "FAKEDSP_HEARD"})
            unsetenv(v);
        capture = temp_path("capture");
        log = temp_path("log");
        unlink(log.c_str());
        setenv("FAKEDSP_CAPTURE", capture.c_str(), 1);
        setenv("FAKEDSP_LOG", log.c_str(), 1);
    }
    void TearDown() override
    {
        unlink(capture.c_str());
        unlink(log.c_str());
    }
    // Polls the device with a zero timeout.
    static bool writable(int fd)
    {
        fd_set w;
        FD_ZERO(&w);
        FD_SET(fd, &w);
        timeval tv{0, 0};
        return select(fd + 1, nullptr, &w, nullptr, &tv) == 1 && FD_ISSET(fd, &w);
    }
    std::string capture, log;
};

TEST_F(FakeDsp, AnswersTheSetUpAsConfigured)
{
    setenv("FAKEDSP_BLKSIZE", "256", 1);
    setenv("FAKEDSP_MONO", "1", 1);
    setenv("FAKEDSP_RATE", "48000", 1);
    const int fd = open("/dev/dsp", O_WRONLY);
    ASSERT_GE(fd, 0);
    int arg = 0;
    EXPECT_EQ(ioctl(fd, getblksize, &arg), 0);
    EXPECT_EQ(arg, 256);
    EXPECT_EQ(ioctl(fd, reset, 0), 0);
    arg = 0x10;
    EXPECT_EQ(ioctl(fd, setfmt, &arg), 0);
    EXPECT_EQ(arg, 0x10);
    arg = 1;
    EXPECT_EQ(ioctl(fd, stereo, &arg), 0);
    EXPECT_EQ(arg, 0);
    arg = 44100;
    EXPECT_EQ(ioctl(fd, speed, &arg), 0);
    EXPECT_EQ(arg, 48000);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(slurp(log),
        "open /dev/dsp\nioctl getblksize 0 -> 256\nioctl reset 0 -> 0\nioctl setfmt 16 -> 16\n"
        "ioctl stereo 1 -> 0\nioctl speed 44100 -> 48000\nclose\n");
}

TEST_F(FakeDsp, RefusesTheStepItIsToldTo)
{
    const struct {
        const char* step;
        unsigned long request;
    } cases[] = {
        {"getblksize", getblksize}, {"reset", reset}, {"setfmt", setfmt}, {"stereo", stereo}, {"speed", speed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        setenv("FAKEDSP_REFUSE", c.step, 1);
        const int fd = open("/dev/dsp", O_WRONLY);
        ASSERT_GE(fd, 0);
        for (unsigned long r : {getblksize, reset, setfmt, stereo, speed}) {
            int arg = 1;
            EXPECT_EQ(ioctl(fd, r, &arg), r == c.request ? -1 : 0);
        }
        close(fd);
    }
    setenv("FAKEDSP_REFUSE", "open", 1);
    EXPECT_EQ(open("/dev/dsp", O_WRONLY), -1);
    // Only the configured path is emulated.
    unsetenv("FAKEDSP_REFUSE");
    setenv("FAKEDSP_PATH", "/dev/dsp1", 1);
    EXPECT_EQ(open("/dev/dsp", O_WRONLY), -1);
    const int fd = open("/dev/dsp1", O_WRONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(FakeDsp, QueueDrainsInRealTimeAndBlocksWrites)
{
    // 100000 bytes a second into a queue of 8000: a block is free every 10 ms.
    setenv("FAKEDSP_BYTERATE", "100000", 1);
    setenv("FAKEDSP_QUEUE", "8000", 1);
    setenv("FAKEDSP_BLKSIZE", "1000", 1);
    const int fd = open("/dev/dsp", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> data(28000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);

    EXPECT_TRUE(writable(fd));
    ASSERT_EQ(write(fd, data.data(), 8000), 8000);
    // Full until the first block drains, 10 ms later; a busy machine may
    // keep this thread away longer than that, and then there is no telling.
    const auto wrote = std::chrono::steady_clock::now();
    const bool full = !writable(fd);
    if (std::chrono::steady_clock::now() - wrote < std::chrono::milliseconds(9)) {
        EXPECT_TRUE(full) << "a block is free right after the queue was filled";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(writable(fd));

    // 20000 more bytes wait for at least 12000 to drain: 120 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(fd, data.data() + 8000, 20000), 20000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));

    // A select with a timeout waits for room; poll agrees.
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    timeval tv{1, 0};
    EXPECT_EQ(select(fd + 1, nullptr, &w, nullptr, &tv), 1);
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLOUT);
    close(fd);
    EXPECT_EQ(slurp(capture), std::string(data.begin(), data.end()));
}

TEST_F(FakeDsp, NotesWhenEachByteWillBeHeard)
{
    // 100000 bytes a second (a byte every 10 us) into a queue of 4000.
    const std::string heard = temp_path("heard");
    setenv("FAKEDSP_HEARD", heard.c_str(), 1);
    setenv("FAKEDSP_BYTERATE", "100000", 1);
    setenv("FAKEDSP_QUEUE", "4000", 1);
    setenv("FAKEDSP_BLKSIZE", "1000", 1);
    const int fd = open("/dev/dsp", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> data(7000, 1);
    ASSERT_EQ(write(fd, data.data(), 1000), 1000); // into the empty queue: heard at once
    ASSERT_EQ(write(fd, data.data(), 1000), 1000); // behind 1000 bytes, 10 ms
    ASSERT_EQ(write(fd, data.data(), 5000), 5000); // more than the room: taken as it frees
    close(fd);
    unsetenv("FAKEDSP_HEARD");

    std::vector<std::array<long long, 3>> runs;
    std::istringstream in(slurp(heard));
    for (long long o = 0, h = 0, w = 0; in >> o >> h >> w;)
        runs.push_back({o, h, w});
    unlink(heard.c_str());
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[0][0], 0);
    EXPECT_EQ(runs[0][1], runs[0][2]) << "the empty queue plays a byte as it is taken";
    EXPECT_EQ(runs[1][0], 1000);
    EXPECT_EQ(runs[2][0], 2000);
    long long total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        // Each run is heard when the bytes before it are done, or when it is
        // taken if they are (a busy machine may keep this thread away that
        // long); never more than the queue's length (40 ms) after.
        if (i > 0) {
            EXPECT_GT(runs[i][0], runs[i - 1][0]);
            const long long done = runs[i - 1][1] + (runs[i][0] - runs[i - 1][0]) * 10000;
            EXPECT_NEAR(double(runs[i][1]), double(std::max(done, runs[i][2])), 1e3);
        }
        EXPECT_GE(runs[i][1], runs[i][2]);
        EXPECT_LE(runs[i][1] - runs[i][2], 40000000 + 10000);
        total = runs[i][0];
    }
    EXPECT_LT(total, 7000);
    EXPECT_GT(runs.back()[2] - runs[0][2], 25000000) << "the last run waited for room, 30 ms";
    EXPECT_EQ(slurp(capture).size(), 7000u);
}

TEST_F(FakeDsp, ShortAndInterruptedWrites)
{
    setenv("FAKEDSP_SHORT", "300", 1);
    setenv("FAKEDSP_EINTR", "3", 1);
    const int fd = open("/dev/dsp", O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
    EXPECT_EQ(write(fd, a.data(), a.size()), 300);
    EXPECT_EQ(write(fd, b.data(), b.size()), 300);
    errno = 0;
    EXPECT_EQ(write(fd, c.data(), c.size()), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(write(fd, c.data(), 100), 100);
    close(fd);
    EXPECT_EQ(slurp(capture), std::string(300, 'a') + std::string(300, 'b') + std::string(100, 'c'));
}

TEST_F(FakeDsp, OtherDescriptorsPassThrough)
{
    setenv("FAKEDSP_QUEUE", "4096", 1);
    setenv("FAKEDSP_BLKSIZE", "4096", 1);
    setenv("FAKEDSP_BYTERATE", "1000", 1); // a full queue stays full for seconds
    const int dsp = open("/dev/dsp", O_WRONLY);
    ASSERT_GE(dsp, 0);
    const std::string block(4096, 'x');
    ASSERT_EQ(write(dsp, block.data(), block.size()), 4096);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(write(pipefd[1], "hi", 2), 2);
    // A select on both reports the readable pipe and not the full device.
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(pipefd[0], &r);
    FD_SET(dsp, &w);
    timeval tv{1, 0};
    const int nfds = std::max(dsp, pipefd[0]) + 1;
    EXPECT_EQ(select(nfds, &r, &w, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(pipefd[0], &r));
    EXPECT_FALSE(FD_ISSET(dsp, &w));
    pollfd p[2] = {{pipefd[0], POLLIN, 0}, {dsp, POLLOUT, 0}};
    EXPECT_EQ(poll(p, 2, 1000), 1);
    EXPECT_EQ(p[0].revents, POLLIN);
    EXPECT_EQ(p[1].revents, 0);
    char got[2];
    EXPECT_EQ(read(pipefd[0], got, 2), 2);
    close(pipefd[0]);
    close(pipefd[1]);
    close(dsp);
    EXPECT_EQ(slurp(capture), block);
}

} // namespace
