// The scene over the recording GL double: the set-up's exact calls and
// display lists, the tree's parameters and recursion, and the timeline frame
// by frame, with the music position driven through MP3_frames.
#include "tests/support/scene_fixture.h"

#include "agl/agl.h"
#include "tests/support/gl_double.h"
#include "zelvar.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Doubles of the music position and of the texture loader. Textures get
// distinct names so that every bind can be told apart.
volatile sig_atomic_t MP3_frames = 0;

// The call is written to the same log as the GL calls, so a test can check where in the set-up
// each texture is loaded. A name outside the table gives 0.
int LoadSimpleMap(const char* name)
{
    gldouble::calls().push_back(std::string("LoadSimpleMap(") + name + ")");
    const std::map<std::string, int> names = {{"trunk.jpg", trunk_tex}, {"lens.jpg", lens_tex},
        {"talaj.jpg", talaj_tex}, {"lomb.jpg", lomb_tex}, {"zu2.jpg", zu_tex}};
    const auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

namespace {

using gldouble::calls;
using gldouble::exact;

// ---- Set-up ----

const Calls branch_quads = {
    // Each face from its last index to its first: counter-clockwise outside.
    "glTexCoord2f(1, 0)",
    "glVertex3f(0.7, 10, -0.7)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(1, 0, -1)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(-1, 0, -1)",
    "glTexCoord2f(0, 0)",
    "glVertex3f(-0.7, 10, -0.7)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(0.7, 10, 0.7)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(1, 0, 1)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(1, 0, -1)",
    "glTexCoord2f(0, 0)",
    "glVertex3f(0.7, 10, -0.7)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(-0.7, 10, 0.7)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(-1, 0, 1)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(1, 0, 1)",
    "glTexCoord2f(0, 0)",
    "glVertex3f(0.7, 10, 0.7)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(-0.7, 10, -0.7)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(-1, 0, -1)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(-1, 0, 1)",
    "glTexCoord2f(0, 0)",
    "glVertex3f(-0.7, 10, 0.7)",
};

// One square of 60 by 60 in the plane z = 0, centred on the origin. It has a single winding, and
// the foliage pass turns culling off, so it shows from both sides.
const Calls leaf_quad = {
    "glTexCoord2f(0, 0)",
    "glVertex3f(-30, -30, 0)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(-30, 30, 0)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(30, 30, 0)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(30, -30, 0)",
};

// Two squares of 20 by 20 that cross at right angles along the y axis, one in the plane z = 0 and
// the other in x = 0.
const Calls lens_quads = {
    "glTexCoord2f(0, 0)",
    "glVertex3f(-10, -10, 0)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(-10, 10, 0)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(10, 10, 0)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(10, -10, 0)",
    "glTexCoord2f(0, 0)",
    "glVertex3f(0, -10, -10)",
    "glTexCoord2f(0, 1)",
    "glVertex3f(0, 10, -10)",
    "glTexCoord2f(1, 1)",
    "glVertex3f(0, 10, 10)",
    "glTexCoord2f(1, 0)",
    "glVertex3f(0, -10, 10)",
};

// Builds the log expected from compiling one display list of quads. The double logs glGenLists
// with the id it returned, so the order in which lists are created is checked along with their
// content.
Calls list(int id, const Calls& content)
{
    Calls out = {"glGenLists(1) = " + std::to_string(id), "glNewList(" + std::to_string(id) + ", GL_COMPILE)",
        "glBegin(GL_QUADS)"};
    out.insert(out.end(), content.begin(), content.end());
    out.push_back("glEnd()");
    out.push_back("glEndList()");
    return out;
}

TEST_F(Scene, InitSetsUpInOrderAndCompilesEachListOnce)
{
    agl_textureid = 0;
    gldouble::reset();
    EXPECT_EQ(Init(), 1);
    Calls expected = {
        "glMatrixMode(GL_PROJECTION)",
        "glLoadIdentity()",
        "gluPerspective(80, 1.33333, 1, 500)",
        "glMatrixMode(GL_MODELVIEW)",
        "glLoadIdentity()",
        "LoadSimpleMap(trunk.jpg)",
        "LoadSimpleMap(lens.jpg)",
        "LoadSimpleMap(talaj.jpg)",
        "LoadSimpleMap(lomb.jpg)",
        "LoadSimpleMap(zu2.jpg)",
        "glEnable(GL_TEXTURE_2D)",
        "glBindTexture(GL_TEXTURE_2D, 25)",
        "glEnable(GL_CULL_FACE)",
        "glEnable(GL_COLOR_MATERIAL)",
        "glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST)",
        "glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST)",
        "glEnable(GL_DEPTH_TEST)",
        "glColor3f(1, 1, 1)",
        "glEnable(GL_FOG)",
        "glFogi(GL_FOG_MODE, GL_LINEAR)",
        "glFogf(GL_FOG_START, 0)",
        "glFogf(GL_FOG_END, 500)",
        "glClearColor(0, 0.9, 1, 0)",
        "glFogfv(GL_FOG_COLOR, 0, 0.9, 1, 1)",
        "glFogf(GL_FOG_END, 500)",
    };
    // The lists must be compiled in this order, because ids are handed out in sequence and other
    // tests rely on the literal numbers: 1 is the branch, 2 the leaf and 4 the ground.
    for (const Calls& l : {list(branch_list, branch_quads), list(leaf_list, leaf_quad), list(lens_list, lens_quads)})
        expected.insert(expected.end(), l.begin(), l.end());
    const Calls& got = calls();
    // The slices below take expected.size() entries from the front of the log, so a shorter log
    // has to end the test here.
    ASSERT_GT(got.size(), expected.size());
    EXPECT_EQ(Calls(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);

    // The ground: 8 by 8 quads of 250, row by row, each facing up.
    const Calls ground(got.begin() + static_cast<long>(expected.size()), got.end());
    // Three opening calls, then 64 quads of 8 calls (a texture coordinate and a vertex for each of
    // four corners), then two closing calls: 517 in all.
    ASSERT_EQ(ground.size(), 3 + 64 * 8 + 2u);
    EXPECT_EQ(Calls(ground.begin(), ground.begin() + 3),
        (Calls{"glGenLists(1) = 4", "glNewList(4, GL_COMPILE)", "glBegin(GL_QUADS)"}));
    EXPECT_EQ(Calls(ground.begin() + 3, ground.begin() + 11),
        (Calls{"glTexCoord2f(0, 0)", "glVertex3f(-1000, 0, -1000)", "glTexCoord2f(0, 6)", "glVertex3f(-1000, 0, -750)",
            "glTexCoord2f(6, 6)", "glVertex3f(-750, 0, -750)", "glTexCoord2f(6, 0)", "glVertex3f(-750, 0, -1000)"}));
    // Past the 3 opening calls and the 8 of the first quad, offset 3 is the second corner of the
    // second quad. Its z is -500 where the first quad had -750, so z advances before x.
    EXPECT_EQ(ground[3 + 8 + 3], "glVertex3f(-1000, 0, -500)"); // next quad: next column j
    // Offset 5 is the third corner of the last quad, the far corner of the ground: -1000 + 8 * 250
    // = 1000 on both axes.
    EXPECT_EQ(ground[3 + 63 * 8 + 5], "glVertex3f(1000, 0, 1000)");
    EXPECT_EQ(ground[ground.size() - 1], "glEndList()");
}

// A quad's corners (from glVertex3f calls) and whether it winds
// counter-clockwise seen from the side its normal points to.
std::array<double, 3> normal_of(const std::vector<Call>& v)
{
    const auto& a = v[0].args;
    const auto& b = v[1].args;
    const auto& c = v[2].args;
    // The cross product of the edges from the first corner to the second and third points to the
    // side from which the corners run counter-clockwise. For the first ground quad the edges are
    // (0, 0, 250) and (250, 0, 250), which gives y = 250 * 250 - 0 * 250 = 62500, so it faces up.
    // The result is not normalised; callers use only its sign.
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

// Collects the vertex calls in fours and skips everything else, texture coordinates included. The
// result holds at least one entry: a log without vertices gives a single empty quad.
std::vector<std::vector<Call>> quads_of(const Calls& content)
{
    std::vector<std::vector<Call>> quads(1);
    for (const auto& text : content) {
        const Call c = parse(text);
        if (c.name != "glVertex3f")
            continue;
        // A new quad is opened only when a fifth corner arrives, so a complete last quad is not
        // followed by an empty one.
        if (quads.back().size() == 4)
            quads.emplace_back();
        quads.back().push_back(c);
    }
    return quads;
}

// The branch part tests the table above, not the log; the set-up test ties that table to what
// Init() really compiles. The ground is read from the log.
TEST_F(Scene, BranchFacesFaceOutwardAndGroundFacesUp)
{
    // Under back-face culling only counter-clockwise faces show.
    for (const auto& q : quads_of(branch_quads)) {
        const auto n = normal_of(q);
        // Corners 0 and 2 lie diagonally, so this is the middle of the face seen from above. The
        // branch stands around the y axis, so the middle is also the outward direction. For the
        // first face it is (-0.15, -0.85) and the normal's x and z are 4 and -20: -0.6 + 17 =
        // 16.4, which is positive and so outward.
        const double cx = (q[0].args[0] + q[2].args[0]) / 2, cz = (q[0].args[2] + q[2].args[2]) / 2;
        EXPECT_GT(n[0] * cx + n[2] * cz, 0) << "branch face turned inward";
    }
    gldouble::reset();
    Init();
    const Calls& all = calls();
    // The ground is the last list that Init() compiles, so everything from here to the end of the
    // log belongs to it. If the call is not found the range is empty, and the count of 64 fails
    // before any quad is examined.
    const auto ground_start = std::find(all.begin(), all.end(), "glNewList(4, GL_COMPILE)");
    const auto quads = quads_of(Calls(ground_start, all.end()));
    ASSERT_EQ(quads.size(), 64u);
    for (const auto& q : quads)
        EXPECT_GT(normal_of(q)[1], 0) << "ground quad faces down";
}

TEST_F(Scene, SethorizonSetsClearColourFogColourAndFogEnd)
{
    sethorizon(0.25f, 0.5f, 0.75f, 12.5f);
    EXPECT_EQ(calls(),
        (Calls{"glClearColor(0.25, 0.5, 0.75, 0)", "glFogfv(GL_FOG_COLOR, 0.25, 0.5, 0.75, 1)",
            "glFogf(GL_FOG_END, 12.5)"}));
    // A fog end of 0 equals the fog start, where GL leaves linear fog
    // undefined: a small end still fogs everything past the near plane.
    gldouble::reset();
    sethorizon(0, 0, 0, 0);
    EXPECT_EQ(calls().back(), "glFogf(GL_FOG_END, 0.001)");
}

// The apex is sent again before each side, although a fan needs it only once. In a fan this only
// adds triangles with two corners at the apex, which have no area and draw nothing. It lets each
// side have its own texture coordinates at the corners it shares with its neighbours.
TEST_F(Scene, DrawconeIsOneFanOfTheFourSides)
{
    drawcone();
    const Calls apex = {"glTexCoord2f(0.5, 0)", "glVertex3f(0, 30, 0)"};
    Calls expected = {"glBegin(GL_TRIANGLE_FAN)"};
    for (const auto& [a, b] : {std::pair{"1, 0, -1", "-1, 0, -1"}, std::pair{"1, 0, 1", "1, 0, -1"},
             std::pair{"-1, 0, 1", "1, 0, 1"}, std::pair{"-1, 0, -1", "-1, 0, 1"}}) {
        expected.insert(expected.end(), apex.begin(), apex.end());
        expected.push_back("glTexCoord2f(0, 1)");
        expected.push_back(std::string("glVertex3f(") + a + ")");
        expected.push_back("glTexCoord2f(1, 1)");
        expected.push_back(std::string("glVertex3f(") + b + ")");
    }
    expected.push_back("glEnd()");
    EXPECT_EQ(calls(), expected);
}

// The time is a byte position that follows MP3_frames alone, with no clock involved: frame 1910
// gives 1910 * 4608 = 8801280.
TEST_F(Scene, GettimeIsFramesTimesTheBytesOfOneFrame)
{
    for (int frames : {0, 1, 1910, 7119}) {
        MP3_frames = frames;
        EXPECT_EQ(gettime(), frames * 4608);
    }
}

// ---- Tree ----

TEST(SceneTree, DtaMultipliesBy57Point3)
{
    const struct {
        float rad;
        float deg;
    } cases[] = {
        {0, 0},
        {1, 57.3f},
        {-1, -57.3f},
        {static_cast<float>(2 * pi), 360.02652f}, // a full turn is a little over 360
        {static_cast<float>(pi / 4), 45.003315f},
    };
    // The table is compared to within a few units in the last place of a float; the check after it
    // is exact.
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(dta(c.rad), c.deg) << c.rad;
    // Rounded to float once, from the double product.
    EXPECT_EQ(dta(0.1f), static_cast<float>(0.1f * 57.3));
}

// A parameter of exactly -1 leaves its variable alone. Otherwise the remainder r of a division by
// 1, which keeps its sign, becomes (r - 0.5) * pi / 2 for balance, r for spread and r * 2 * pi for
// twist. For example, 2.75 leaves 0.75 and so a balance of 0.25 * pi / 2, while 0.45 gives -0.05 *
// pi / 2 = -0.0785398.
TEST(SceneTree, SetparamTakesRemaindersAndSkipsMinusOne)
{
    const struct {
        const char* what;
        float in[3];
        float balance, spread, twist; // expected afterwards, from (0.1, 0.2, 0.3)
    } cases[] = {
        {"all -1 change nothing", {-1, -1, -1}, 0, 0, 0},
        {"1 is remainder 0", {1, 1, 1}, static_cast<float>(-pi / 4), 0, 0},
        {"0 to 1 maps to -pi/4 to pi/4", {0, 0.5f, 0.25f}, static_cast<float>(-pi / 4), 0.5f,
            static_cast<float>(pi / 2)},
        {"negative keeps its sign", {-0.25f, -0.5f, -0.75f}, static_cast<float>(-0.75 * pi / 2), -0.5f,
            static_cast<float>(-0.75 * 2 * pi)},
        {"whole turns drop away", {2.75f, 3.5f, 7.25f}, static_cast<float>(0.25 * pi / 2), 0.5f,
            static_cast<float>(pi / 2)},
        {"-1 in one place only", {-1, 0.9999f, -1}, 0, 0.9999f, 0},
        {"the timeline's lean", {0.45f, -1, -1}, -0.0785398f, 0, 0},
        {"-1.5 is not the sentinel", {-1.5f, -1.5f, -1.5f}, static_cast<float>(-pi / 2), -0.5f,
            static_cast<float>(-pi)},
    };
    for (const auto& c : cases) {
        // Reset before each case, because a -1 keeps the value from before and would otherwise
        // carry over the result of the previous case.
        balance = 0;
        spread = 0;
        twist = 0;
        setparam(c.in[0], c.in[1], c.in[2]);
        EXPECT_NEAR(balance, c.balance, 2e-7) << c.what;
        EXPECT_NEAR(spread, c.spread, 2e-7) << c.what;
        EXPECT_NEAR(twist, c.twist, 4e-7) << c.what;
    }
    // Worked in double, rounded once to float.
    setparam(0.45f, 0.3f, 0.7f);
    EXPECT_EQ(balance, static_cast<float>((std::fmod(double(0.45f), 1.0) - 0.5) * pi / 2));
    EXPECT_EQ(spread, 0.3f);
    EXPECT_EQ(twist, static_cast<float>(double(0.7f) * 2 * pi));
}

// balanced turns false when a pop comes without a push before it or when a push is left open at
// the end, and it does not turn true again.
struct TreeCount {
    int branch_calls = 0, leaf_calls = 0, pushes = 0, max_depth = 0;
    bool balanced = true;
};

// Replays the matrix stack from the log. Calls are matched by their whole text, so lists other
// than the branch and the leaf are not counted.
TreeCount count_tree(const Calls& log)
{
    TreeCount t;
    int depth = 0;
    for (const auto& c : log) {
        if (c == "glPushMatrix()")
            t.max_depth = std::max(t.max_depth, ++depth), ++t.pushes;
        else if (c == "glPopMatrix()")
            t.balanced = t.balanced && --depth >= 0;
        else if (c == "glCallList(" + std::to_string(branch_list) + ")")
            ++t.branch_calls;
        else if (c == "glCallList(" + std::to_string(leaf_list) + ")")
            ++t.leaf_calls;
    }
    t.balanced = t.balanced && depth == 0;
    return t;
}

// The segments double over nine levels, 2 + 4 + ... + 512 = 1022, each inside its own push. The
// trunk is drawn before them without a push, which explains the one extra branch call.
TEST_F(Scene, SolidPassDrawsTrunkAnd1022SegmentsNineLevelsDeep)
{
    setparam(0.45f, 0.5f, 0.1f);
    treerender(1, 1);
    const Calls& log = calls();
    const TreeCount t = count_tree(log);
    EXPECT_EQ(t.branch_calls, 1 + 1022);
    EXPECT_EQ(t.leaf_calls, 0);
    EXPECT_EQ(t.pushes, 1022);
    EXPECT_EQ(t.max_depth, 9);
    EXPECT_TRUE(t.balanced);

    // The trunk with its texture, then the other segments with theirs; no
    // blending or other state is touched.
    const float tw = dta(static_cast<float>(0.1 * 2 * pi));
    // The two children of a fork lean a quarter of pi to either side of balance: 0.7069 and
    // -0.8639 here. The rotation uses the lean times the spread of 0.5, while the scale comes from
    // the cosine of the whole lean.
    const float lean1 = static_cast<float>(balance + pi / 4);
    const float lean2 = static_cast<float>(balance - pi / 4);
    // The order of the transforms matters: move to the tip of the parent at height 10, shrink,
    // twist around the parent's axis, then lean.
    const Calls head = {
        "glEnable(GL_TEXTURE_2D)",
        "glBindTexture(GL_TEXTURE_2D, 21)",
        "glCallList(1)",
        "glEnable(GL_TEXTURE_2D)",
        "glBindTexture(GL_TEXTURE_2D, 25)",
        "glPushMatrix()",
        "glTranslatef(0, 10, 0)",
        "glScalef(0.7, 0.7, 0.7)", // cos(0.706858) = 0.7604, lowered to 0.7
        "glRotatef(" + exact(tw) + ", 0, 1, 0)",
        "glRotatef(" + exact(dta(lean1 * 0.5f)) + ", 0, 0, 1)",
        "glCallList(1)",
    };
    ASSERT_GT(log.size(), head.size());
    EXPECT_EQ(Calls(log.begin(), log.begin() + static_cast<long>(head.size())), head);
    // The second child of the deepest fork: the other lean and scale.
    const float meret2 = static_cast<float>(std::cos(lean2));
    // Below the cap of 0.7, so this child keeps its cosine as its scale, unlike the first one.
    EXPECT_NEAR(meret2, 0.649448, 1e-6);
    // The search begins after the 11 calls checked above. The first child is followed all the way
    // down before any second child is drawn, so the first match belongs to the deepest fork.
    const auto second = std::find(
        log.begin() + 11, log.end(), "glScalef(" + exact(meret2) + ", " + exact(meret2) + ", " + exact(meret2) + ")");
    ASSERT_NE(second, log.end());
    // Two calls after the scale, because the twist comes between them.
    EXPECT_EQ(*(second + 2), "glRotatef(" + exact(dta(lean2 * 0.5f)) + ", 0, 0, 1)");
    for (const auto& c : log)
        EXPECT_EQ(c.find("Blend"), std::string::npos) << c;
}

// This pass stops after seven levels, where 2 to the power 7 gives 128 tips with one leaf each.
// The segments on the way are transformed but not drawn, hence no branch calls.
TEST_F(Scene, FoliagePassAdds128LeavesAndRestoresState)
{
    setparam(0.45f, 0.9999f, 0.25f);
    treerender(0, 0.5f);
    const Calls& log = calls();
    const TreeCount t = count_tree(log);
    EXPECT_EQ(t.leaf_calls, 128);
    EXPECT_EQ(t.branch_calls, 0);
    EXPECT_EQ(t.pushes, 2 + 4 + 8 + 16 + 32 + 64 + 128);
    EXPECT_TRUE(t.balanced);
    // Blending with GL_ONE, GL_ONE adds the leaf to the picture, so its brightness is set by the
    // colour: the fade of 0.5 passed to treerender appears as the grey at the end.
    const Calls head = {
        "glEnable(GL_TEXTURE_2D)",
        "glBindTexture(GL_TEXTURE_2D, 24)",
        "glEnable(GL_BLEND)",
        "glBlendFunc(GL_ONE, GL_ONE)",
        "glDepthMask(GL_FALSE)",
        "glDisable(GL_CULL_FACE)",
        "glDisable(GL_FOG)",
        "glColor3f(0.5, 0.5, 0.5)",
    };
    EXPECT_EQ(Calls(log.begin(), log.begin() + static_cast<long>(head.size())), head);
    // A leaf: at the tip of its segment, turned by the twist, no push of its own.
    const std::string turn = "glRotatef(" + exact(dta(static_cast<float>(0.25 * 2 * pi))) + ", 0, 1, 0)";
    const auto leaf = std::find(log.begin(), log.end(), "glCallList(2)");
    ASSERT_NE(leaf, log.end());
    EXPECT_EQ(*(leaf - 2), "glTranslatef(0, 10, 0)");
    // The call just before the leaf is the twist, with no scale or lean after the move to the tip.
    EXPECT_EQ(*(leaf - 1), turn);
    EXPECT_EQ(*(leaf + 1), "glPopMatrix()");
    // The four states are put back in the reverse of the order in which they were changed, as the
    // last calls of the pass.
    const Calls tail = {"glEnable(GL_FOG)", "glEnable(GL_CULL_FACE)", "glDepthMask(GL_TRUE)", "glDisable(GL_BLEND)"};
    EXPECT_EQ(Calls(log.end() - 4, log.end()), tail);
}

// Fade 0 adds black, which changes nothing on screen, but the whole tree is still walked and its
// 128 leaves are still called.
TEST_F(Scene, FoliageWithFadeZeroStillRunsAndUnspreadTreeGrowsStraight)
{
    setparam(0.45f, 0, 0);
    treerender(0, 0);
    EXPECT_EQ(count_tree(calls()).leaf_calls, 128);
    EXPECT_NE(std::find(calls().begin(), calls().end(), "glColor3f(0, 0, 0)"), calls().end());
    for (const auto& c : calls()) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (c.rfind("glRotatef", 0) == 0) {
            // The angle is compared as a number, so a -0 from a negative lean times a spread of 0
            // also passes.
            EXPECT_EQ(parse(c).args[0], 0) << "spread 0 and twist 0 bend nothing: " << c;
        }
    }
}

} // namespace
