// The capture's helper threads take no signals: the main thread handles
// Ctrl-C and SIGTERM and stops them.
#pragma once

#include <csignal>
#include <thread>
#include <utility>

namespace capture {

template <typename F>
std::thread without_signals(F work)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread t(std::move(work));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

} // namespace capture
