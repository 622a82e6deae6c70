// Runs a piece of code with standard output sent nowhere: the scene prints a
// trace line every frame, which would bury a test's own report.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

template <typename F>
void quiet(F f)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}
