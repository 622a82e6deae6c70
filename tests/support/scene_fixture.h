// Shared by the scene's tests over the recording GL double: the names the
// doubles hand out, a parser of recorded calls, and a fixture that starts
// every test from a freshly set-up scene at the start of the show.
#pragma once

#include "agl/agl.h"
#include "tests/support/gl_double.h"
#include "zelvar.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

// The test's music position: the scene reads it as the music module's.
extern volatile sig_atomic_t MP3_frames;

// Textures get distinct names so that every bind can be told apart.
constexpr int trunk_tex = 21, lens_tex = 22, talaj_tex = 23, lomb_tex = 24, zu_tex = 25;
// The double hands out list names from 1, in the order Init compiles them.
constexpr int branch_list = 1, leaf_list = 2, lens_list = 3, ground_list = 4;

using Calls = std::vector<std::string>;

constexpr double pi = 3.14159265358979323846;
constexpr double beat = 50.0 / 113.0;

// A call's name and its numeric arguments.
struct Call {
    std::string name;
    std::vector<double> args;
};

inline Call parse(const std::string& text)
{
    Call c;
    const auto open = text.find('(');
    c.name = text.substr(0, open);
    if (open == std::string::npos)
        return c;
    const char* p = text.c_str() + open + 1;
    while (*p && *p != ')') {
        char* end;
        const double v = strtod(p, &end);
        if (end == p) { // an enum name: skip it
            while (*p && *p != ',' && *p != ')')
                ++p;
        } else {
            c.args.push_back(v);
            p = end;
        }
        if (*p == ',')
            p += 2;
    }
    return c;
}

// Puts the show back to its start: no phase begun, camera low, tree at rest.
inline void reset_show()
{
    timefeny = timenyil = timeindul = timeindul2 = timevege = -1;
    zuforog = 0;
    cameray = 15;
    balance = 0;
    spread = 1;
    twist = 0;
}

class Scene : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_show();
        MP3_frames = 0;
        agl_textureid = 0; // the cache as the program starts
        gldouble::reset();
        Init();
        gldouble::reset();
    }
};
