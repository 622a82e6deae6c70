/*
 * Checks that the GL state cache passes on just the calls that a change of state needs. A table
 * holds scenarios, each a series of requests with the GL calls expected for every one; run makes
 * the request, and the GL double records what reaches GL. The cache lives in three globals, which
 * each scenario sets to zero before its first step. Within a scenario the state carries over, so
 * the order of the steps matters. A second test reads the globals themselves.
 */
#include "agl/agl.h"
#include "tests/support/gl_double.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Op { Init, Blend, Texture, Zbuffer };

struct Step {
    Op op;
    // For Zbuffer this is a sum of bits: 1 turns the depth test on, 2 depth writes, and 4 picks
    // GL_EQUAL over GL_LESS. Going from 5 to 2 flips all three, hence three calls.
    int arg;
    std::vector<std::string> gl; // exactly the GL calls this request must issue
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

void run(Op op, int arg)
{
    switch (op) {
    case Op::Init: aglInit(); break;
    case Op::Blend: aglBlend(arg); break;
    case Op::Texture: aglTexture(arg); break;
    case Op::Zbuffer: aglZbuffer(arg); break;
    }
}

// Each scenario starts from the values the cache has when the program starts.
const Scenario scenarios[] = {
    {"texture switches",
        {{Op::Texture, 0, {}}, {Op::Texture, 7, {"glEnable(GL_TEXTURE_2D)", "glBindTexture(GL_TEXTURE_2D, 7)"}},
            {Op::Texture, 7, {}}, {Op::Texture, 9, {"glEnable(GL_TEXTURE_2D)", "glBindTexture(GL_TEXTURE_2D, 9)"}},
            {Op::Texture, 0, {"glDisable(GL_TEXTURE_2D)"}}, {Op::Texture, 0, {}}}},
    {"blend modes",
        {{Op::Blend, 2, {"glEnable(GL_BLEND)", "glBlendFunc(GL_ONE, GL_ONE)"}},
            {Op::Blend, 1, {"glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA)"}},
            {Op::Blend, 3, {"glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_COLOR)"}},
            {Op::Blend, 4, {"glBlendFunc(GL_DST_COLOR, GL_SRC_COLOR)"}}, {Op::Blend, 4, {}},
            {Op::Blend, 0, {"glDisable(GL_BLEND)"}}}},
    {"unknown blend mode enables only and is remembered",
        {{Op::Blend, 7, {"glEnable(GL_BLEND)"}}, {Op::Blend, 7, {}}, {Op::Blend, 2, {"glBlendFunc(GL_ONE, GL_ONE)"}},
            {Op::Blend, 7, {}}}},
    {"init then depth modes",
        {{Op::Init, 0,
             {"glDisable(GL_BLEND)", "glDisable(GL_TEXTURE_2D)", "glEnable(GL_DEPTH_TEST)", "glDepthMask(GL_TRUE)",
                 "glDepthFunc(GL_LESS)"}},
            {Op::Zbuffer, 3, {}}, {Op::Zbuffer, 1, {"glDepthMask(GL_FALSE)"}},
            {Op::Zbuffer, 5, {"glDepthFunc(GL_EQUAL)"}},
            {Op::Zbuffer, 2, {"glDisable(GL_DEPTH_TEST)", "glDepthMask(GL_TRUE)", "glDepthFunc(GL_LESS)"}},
            {Op::Blend, 0, {}}, {Op::Texture, 0, {}}}},
    {"meaningless depth bits are remembered",
        {{Op::Zbuffer, 8, {}}, {Op::Zbuffer, 0, {}}, {Op::Zbuffer, 9, {"glEnable(GL_DEPTH_TEST)"}},
            {Op::Zbuffer, 1, {}}}},
    {"depth without init trusts the start value",
        {{Op::Zbuffer, 3, {"glEnable(GL_DEPTH_TEST)", "glDepthMask(GL_TRUE)"}},
            {Op::Zbuffer, 7, {"glDepthFunc(GL_EQUAL)"}},
            {Op::Zbuffer, 0, {"glDisable(GL_DEPTH_TEST)", "glDepthMask(GL_FALSE)", "glDepthFunc(GL_LESS)"}}}},
    {"init after use resets the cache",
        {{Op::Texture, 5, {"glEnable(GL_TEXTURE_2D)", "glBindTexture(GL_TEXTURE_2D, 5)"}},
            {Op::Blend, 2, {"glEnable(GL_BLEND)", "glBlendFunc(GL_ONE, GL_ONE)"}},
            {Op::Init, 0,
                {"glDisable(GL_BLEND)", "glDisable(GL_TEXTURE_2D)", "glEnable(GL_DEPTH_TEST)", "glDepthMask(GL_TRUE)",
                    "glDepthFunc(GL_LESS)"}},
            {Op::Texture, 5, {"glEnable(GL_TEXTURE_2D)", "glBindTexture(GL_TEXTURE_2D, 5)"}},
            {Op::Blend, 2, {"glEnable(GL_BLEND)", "glBlendFunc(GL_ONE, GL_ONE)"}}}},
};

TEST(GlStateCache, IssuesOnlyTheCallsAChangeNeeds)
{
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Set by hand, since aglInit would leave the depth mode at 3 and not at the start value 0.
        agl_blendmode = agl_textureid = agl_zbuffermode = 0;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            gldouble::reset();
            run(step.op, step.arg);
            // The whole lists are compared, so an extra call or another order fails too, and an
            // empty list means that nothing may reach GL.
            EXPECT_EQ(gldouble::calls(), step.gl) << "step " << i << " argument " << step.arg;
        }
    }
}

TEST(GlStateCache, RemembersTheRequestedValues)
{
    agl_blendmode = agl_textureid = agl_zbuffermode = 0;
    aglBlend(3);
    aglTexture(42);
    // 13 is 8 + 4 + 1; the 8 stands for no GL call, yet it is kept.
    aglZbuffer(13);
    EXPECT_EQ(agl_blendmode, 3);
    EXPECT_EQ(agl_textureid, 42);
    EXPECT_EQ(agl_zbuffermode, 13);
    aglInit();
    EXPECT_EQ(agl_blendmode, 0);
    EXPECT_EQ(agl_textureid, 0);
    // 3 is 1 + 2: depth test and depth writes on, with GL_LESS.
    EXPECT_EQ(agl_zbuffermode, 3);
}

} // namespace
