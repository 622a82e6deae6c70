// The trace line's one parser: it reads back what the scene prints and
// nothing else.
#include "setup/show_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Formats through the same trace_format that show_setup exports, so the round trip follows any
// change to that format.
std::string printed(int timer, float time)
{
    char line[96];
    std::snprintf(line, sizeof line, show_setup::trace_format, timer, double(time));
    return line;
}

TEST(TraceLine, ReadsBackWhatTheSceneWrites)
{
    // Covers zero, the largest 32-bit int, a negative timer, and a time with no exact binary form.
    const struct {
        int timer;
        float time;
    } cases[] = {{0, 0}, {16814592, 100.25f}, {2147483647, 217.123456f}, {-4608, 0.5f}};
    for (const auto& c : cases) {
        const auto t = show_setup::parse_trace_line(printed(c.timer, c.time));
        // ASSERT, not EXPECT: the lines below dereference t, which must hold a value.
        ASSERT_TRUE(t) << printed(c.timer, c.time);
        EXPECT_EQ(t->timer, c.timer);
        // Six decimals, as printed.
        EXPECT_NEAR(t->time, c.time, 5e-7) << c.time;
    }
    // Spelled out by hand: a changed trace_format could still pass the loop above, but not this.
    const auto t = show_setup::parse_trace_line("Render called. timer=8801280  fTime=50.500000");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->timer, 8801280);
    // Exact comparison works because 50.5 has an exact binary form.
    EXPECT_EQ(t->time, 50.5);
}

TEST(TraceLine, OtherLinesAreNotTraceLines)
{
    // Near misses: fields absent or empty, a non-number, wrong case, text after or a space before.
    for (const char* line : {"", "GL_VERSION: 4.5", "Render called.", "Render called. timer=12",
             "Render called. timer=x  fTime=1.0", "Render called. timer=12  fTime=", "render called. timer=1  fTime=2",
             "Render called. timer=1  fTime=2.0 and more", " Render called. timer=1  fTime=2.0"})
        EXPECT_FALSE(show_setup::parse_trace_line(line)) << '"' << line << '"';
}

} // namespace
