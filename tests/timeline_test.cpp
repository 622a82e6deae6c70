// The timeline frame by frame: sequences of (music position, show time)
// frames, each frame's recorded calls boiled down to what a viewer would see
// (white frame, sky, camera, what is drawn, at what scale and brightness)
// and checked against a table.
#include "tests/support/scene_fixture.h"
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

// Music positions as the music module gives them: whole decoded frames. No
// threshold is a multiple of a frame, so a position is always either below
// one or above it.
constexpr int below(int threshold)
{
    // Integer division drops the remainder, so the position in bytes, this count times
    // frame_bytes, lies under the threshold by less than one frame.
    return threshold / pcm::frame_bytes;
}
constexpr int above(int threshold)
{
    // One frame more is the smallest count whose byte position has passed the threshold.
    return threshold / pcm::frame_bytes + 1;
}

constexpr int feny = timeline::feny_at, nyil = timeline::nyil_at, indul = timeline::indul_at,
              everybeat = timeline::everybeat_at, indul2 = timeline::indul2_at, vege = timeline::vege_at;
// Both helpers rest on this. With a remainder of zero, below() would return a position exactly on
// the threshold instead of under it, and the tables would test the wrong side.
static_assert(feny % pcm::frame_bytes && nyil % pcm::frame_bytes && indul % pcm::frame_bytes &&
    everybeat % pcm::frame_bytes && indul2 % pcm::frame_bytes && vege % pcm::frame_bytes);

// One background as the renderer sets it: the clear colour and the distance at which the fog ends.
struct Sky {
    float r, g, b, fogend;
};

// What one frame drew, from its calls.
struct Seen {
    bool white = false;
    std::vector<Sky> skies; // every sethorizon, in order
    double eye[3] = {0, 0, 0};
    int saplings = 0;
    // One entry per sapling, in drawing order, so that a single wrongly scaled one is found.
    std::vector<float> sapling_scales;
    int branches = 0;                // branch-list calls, the trunk included
    std::optional<float> tree_scale; // at the trunk, or at the first leaf
    int leaves = 0;
    std::optional<float> fade; // colour of the leaves
    int lenses = 0;
    std::optional<float> szin; // colour of the lens sprites
    // The number of vertices in each line strip; the length of the list is the number of strips.
    std::vector<int> strip_sizes;
    std::vector<double> wave_heights; // the first strip's first five heights
    // Faults are collected instead of asserted on the spot, so this replay can be shared by tests
    // that report them with their own context.
    std::vector<std::string> faults;  // broken invariants
};

// Replays a frame's calls over a model of the state they change.
// The texture cache's binding carries over from the previous frame.
Seen look(const Calls& log, int bound_before)
{
    // The replay walks the log once and keeps just enough GL state to judge each drawing call at
    // the moment it is made. Calls it does not recognise are skipped.
    Seen s;
    // These are the values a frame is expected to start from. The check at the end of the replay
    // demands the same values again, which is what allows each frame to be replayed on its own.
    struct State {
        bool blend = false, depth_write = true, cull = true, fog = true, texturing = true;
        int texture = 0;
        float colour = 1;
    } st;
    // A bound texture of 0 stands for texturing switched off. Without the value from the previous
    // frame, a draw that relies on a binding already in place would be judged against the wrong
    // texture.
    st.texturing = bound_before != 0;
    st.texture = bound_before;
    // This mirrors the matrix stack for scale alone: a push copies the top, glScalef multiplies it
    // and a pop drops it. Translations and rotations are not followed.
    std::vector<float> scale{1};
    std::vector<int> scalings{0}; // glScalef calls in effect at each level
    int depth = 0, max_depth = 0;
    bool in_strip = false;
    auto fault = [&](const std::string& what) { s.faults.push_back(what); };
    // A texture can remain bound while texturing is disabled, so the draw checks ask for both at
    // once.
    auto bound = [&] { return st.texturing ? st.texture : 0; };
    // Additive drawing here means blending on with depth writes, culling and fog all off. The
    // blend function itself is checked in the lens sprite test further down.
    auto additive = [&] { return st.blend && !st.depth_write && !st.cull && !st.fog; };

    const std::string ground_call = "glCallList(" + std::to_string(ground_list) + ")";
    const std::string branch_call = "glCallList(" + std::to_string(branch_list) + ")";
    const std::string leaf_call = "glCallList(" + std::to_string(leaf_list) + ")";
    const std::string lens_call = "glCallList(" + std::to_string(lens_list) + ")";
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& t = log[i];
        // Arguments are parsed only where they are used: frames have
        // thousands of calls.
        struct Lazy {
            // The text is held by reference and the name is a view into it, so this object must
            // not outlive the log entry. The parsed call is kept, and repeated args() calls parse
            // only once.
            const std::string& text;
            std::string_view name;
            std::optional<Call> parsed;
            const std::vector<double>& args()
            {
                if (!parsed)
                    parsed = parse(text);
                return parsed->args;
            }
        } c{t, std::string_view(t).substr(0, t.find('(')), {}};
        // A sky is three calls in a row: clear colour, fog colour, fog end. This branch has to
        // come before the test for white, so that a clear colour followed by fog is read as a sky
        // whatever its value. The length test keeps i + 2 inside the log.
        if (c.name == "glClearColor" && i + 2 < log.size() && log[i + 1].rfind("glFogfv", 0) == 0) {
            const Call fog_end = parse(log[i + 2]);
            s.skies.push_back({float(c.args()[0]), float(c.args()[1]), float(c.args()[2]), float(fog_end.args[0])});
            // Steps over the two fog calls already read; the loop's own increment passes the clear
            // colour.
            i += 2;
        } else if (t == "glClearColor(1, 1, 1, 0)") {
            s.white = true;
        } else if (c.name == "glPushMatrix") {
            // The depth is raised before it is compared, so max_depth counts pushed levels without
            // the base entry, which the limit check adds back.
            max_depth = std::max(max_depth, ++depth);
            scale.push_back(scale.back());
            scalings.push_back(scalings.back());
        } else if (c.name == "glPopMatrix") {
            if (--depth < 0)
                fault("pop without push");
            scale.pop_back();
            scalings.pop_back();
        } else if (c.name == "glScalef") {
            // Only the first factor is multiplied in below, so the single number kept per level is
            // meaningful only while the three are equal.
            if (c.args()[0] != c.args()[1] || c.args()[1] != c.args()[2])
                fault("scale not uniform: " + t);
            scale.back() *= float(c.args()[0]);
            ++scalings.back();
        } else if (c.name == "gluLookAt") {
            std::copy_n(c.args().begin(), 3, s.eye);
            // gluLookAt takes the eye, the centre and the up vector in this order, so arguments 3
            // to 5 are the point aimed at and argument 7 is the y of up.
            if (c.args()[3] != 0 || c.args()[4] != 15 || c.args()[5] != 0 || c.args()[7] != 1)
                fault("camera not aimed at (0, 15, 0) with y up: " + t);
        } else if (c.name == "glColor3f") {
            // Only red is kept. The colours read back from it, for leaves and lens sprites, are
            // greys.
            st.colour = float(c.args()[0]);
        } else if (t == "glEnable(GL_BLEND)" || t == "glDisable(GL_BLEND)") {
            // The third character tells the two calls apart: 'E' in glEnable, 'D' in glDisable.
            // The same test serves culling, fog and texturing below.
            st.blend = t[2] == 'E';
        } else if (t == "glEnable(GL_CULL_FACE)" || t == "glDisable(GL_CULL_FACE)") {
            st.cull = t[2] == 'E';
        } else if (t == "glEnable(GL_FOG)" || t == "glDisable(GL_FOG)") {
            st.fog = t[2] == 'E';
        } else if (c.name == "glDepthMask") {
            st.depth_write = t == "glDepthMask(GL_TRUE)";
        } else if (t == "glEnable(GL_TEXTURE_2D)" || t == "glDisable(GL_TEXTURE_2D)") {
            st.texturing = t[2] == 'E';
        } else if (c.name == "glBindTexture") {
            // Binding does not switch texturing on, so st.texturing is left alone.
            st.texture = int(c.args()[0]);
        } else if (t == "glBegin(GL_TRIANGLE_FAN)") {
            ++s.saplings;
            // Unscaled shows as 1 only without any glScalef.
            s.sapling_scales.push_back(scalings.back() == 0 ? 1 : scale.back() == 1 ? NAN : scale.back());
            if (bound() != trunk_tex || st.blend)
                fault("sapling not drawn solid with the trunk texture");
        } else if (t == ground_call) {
            // A depth of exactly 1 means the ground is drawn inside the outermost push, with no
            // object's transformation on top of the camera's.
            if (bound() != talaj_tex || st.blend || depth != 1)
                fault("ground not drawn solid with its texture at the camera");
        } else if (t == branch_call) {
            // The trunk is the first branch of a frame, so its scale is the growth scale before
            // deeper levels shrink it. If glScalef was called and the product is still exactly 1,
            // NaN is stored, which no comparison accepts: a full-grown tree must be drawn without
            // a scale call.
            if (s.branches == 0)
                s.tree_scale = scalings.back() == 0 ? 1 : scale.back() == 1 ? NAN : scale.back();
            // The count is raised only after this check, so zero still identifies the trunk, which
            // has its own texture.
            if (bound() != (s.branches == 0 ? trunk_tex : zu_tex) || st.blend)
                fault("branch drawn with the wrong texture or blended");
            ++s.branches;
        } else if (t == leaf_call) {
            // With no branch drawn the scale is taken from the second pushed level. The top of the
            // stack would not do, as the leaf sits deeper and includes the scales of the levels
            // between.
            if (s.leaves == 0 && !s.tree_scale) // the foliage shares the tree's growth scale
                s.tree_scale = scale[2];
            ++s.leaves;
            // Overwritten by each leaf, so the value reported is that of the last one.
            s.fade = st.colour;
            if (bound() != lomb_tex || !additive())
                fault("leaf not drawn additively with the foliage texture");
        } else if (t == lens_call) {
            ++s.lenses;
            s.szin = st.colour;
            // The call just before the list must be the sprite's own translation, whose second
            // argument is the height. Placing another call between the two would break this check.
            if (bound() != lens_tex || !additive() || parse(log[i - 1]).args[1] != 30)
                fault("lens sprite not drawn additively at height 30 with the lens texture");
        } else if (t == "glBegin(GL_LINE_STRIP)") {
            in_strip = true;
            s.strip_sizes.push_back(0);
            if (bound() != lens_tex || !additive())
                fault("wave line not drawn in the lens sprites' state");
        } else if (c.name == "glVertex3f" && in_strip) {
            // The later strips are compared with the first one in a separate test, so here five
            // heights of strip one are enough.
            if (s.strip_sizes.size() == 1 && s.wave_heights.size() < 5)
                s.wave_heights.push_back(c.args()[1]);
            ++s.strip_sizes.back();
        } else if (t == "glEnd()") {
            in_strip = false;
        }
    }
    // An unbalanced frame would leave its matrices on the stack for the next one, and the error
    // would grow with each frame.
    if (depth != 0)
        fault("pushes and pops do not balance");
    // Two of the timeline's own, the base entry and nine levels of tree.
    if (max_depth + 1 > 12)
        fault("modelview stack deeper than 12: " + std::to_string(max_depth + 1));
    // Only the texture binding may carry over into the next frame. These four must be back at the
    // values the replay starts from.
    if (st.blend || !st.depth_write || !st.cull || !st.fog)
        fault("blending, depth writes, culling or fog not restored at the end of the frame");
    return s;
}

// What a frame should show. Counts are always checked; values when given.
struct Expect {
    bool white = false;
    // An empty list is a claim of its own: the number of skies is compared for each non-white
    // frame. With two entries the second is the one set later, such as a flash over the day sky.
    std::vector<Sky> skies = {};
    // The angle is the show time times this speed, not a sum over frames, so a change of sign
    // throws the eye to the mirrored place at once.
    std::optional<float> forog = {}; // camera speed: the eye is at angle fTime * forog
    float cameray = 15;
    int saplings = 0;
    std::optional<float> sapling_scale = {};
    int branches = 0;
    std::optional<float> tree_scale = {};
    int leaves = 0;
    std::optional<float> fade = {};
    int lenses = 0;
    std::optional<float> szin = {};
    int strips = 0;
    std::optional<float> ampli = {};
};

struct Frame {
    // Given through above() and below(). Only the side of a threshold matters, so many rows share
    // one position while the show time moves on.
    int frames; // music position in decoded frames
    float t;    // show time
    Expect e;
};

// Phase starts after a frame, -1 for not begun.
struct Phases {
    // The fields follow the order in which the globals are collected in the test. The first five
    // hold show times; zuforog is a rate, 0.05 after the second beat section has begun and 0 again
    // after the end has.
    float feny, nyil, indul, indul2, vege, zuforog;
};

// The frames of a sequence depend on each other: a phase starts at the first frame past its
// threshold and its start time shapes the later ones. Inserting or removing a row can therefore
// change what the following rows must expect.
struct Sequence {
    const char* name;
    std::vector<Frame> frames;
    std::optional<Phases> after = {};
};

// The trunk and its branches. 1022 is 2 + 4 + ... + 512, nine levels that each double the one
// before.
constexpr int tree_full = 1 + 1022;
constexpr Sky dark = {0, 0, 0, 50};
// The same as sky(1, 500), the upper end of the opening's ramp.
constexpr Sky day = {0, 0.8f, 1, 500};
// One beat period as a float, so that the frame times in the tables are computed in the precision
// Render receives.
constexpr float P0 = float(beat);

// A flash has equal channels and the day's fog distance. Its red is what tells it from the sky
// colours, where red is 0.
Sky grey(float v)
{
    return {v, v, v, 500};
}
// Green is always 0.8 of blue. The fog end is passed separately because two ramps use it
// differently: while the sky brightens it is 450 * h + 50, so h = 0.1 gives 95, and while it folds
// at the end it is 500 * h, so h = 0.7499 gives 374.95.
Sky sky(float h, float fogend)
{
    return {0, float(0.8 * h), h, fogend};
}

// No other expectation is set, because the frame loop compares a white frame's whole log and skips
// the remaining checks.
const Expect white{.white = true};

// The values follow short ramps. Saplings grow as (t - 10) / 10 and the tree as (t - 30) / 10, so
// 35 gives 0.5 and, with no lower limit, 6 gives -2.4. A flash is 1 - 5s at s seconds after the
// beat: 0.1 gives 0.5 and 0.3 gives 0. The wave height is 6 - 20s, so 0.05 gives 5. At d seconds
// into the end the camera is at 15 + 3d, the saplings are 1 + (d - 20) / 2 from d = 20 on, and the
// foliage is 1 - (d - 27) / 2 from d = 27 on.
const Sequence sequences[] = {
    {"before any phase: saplings and tree grow by show time",
        {{0, 5, {.skies = {dark}, .forog = 0.2f}},
            {0, 10, {.skies = {dark}, .forog = 0.2f}}, // at exactly 10 no sapling
            {0, 15, {.skies = {dark}, .forog = 0.2f, .saplings = 80, .sapling_scale = 0.5f}},
            {0, 20, {.skies = {dark}, .forog = 0.2f, .saplings = 80, .sapling_scale = 1}}, // unscaled at 20
            {0, 30, {.skies = {dark}, .saplings = 80}},                                    // no solid tree at 30
            {0, 35, {.skies = {dark}, .saplings = 80, .branches = tree_full, .tree_scale = 0.5f}},
            {0, 40, {.skies = {dark}, .saplings = 80, .branches = tree_full, .tree_scale = 1}},
            {below(feny), 45,
                {.skies = {dark}, .forog = 0.2f, .saplings = 80, .branches = tree_full, .tree_scale = 1}}},
        Phases{-1, -1, -1, -1, -1, 0}},

    {"the glow and the opening",
        {{above(feny), 50.5f, {.skies = {dark}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 0}},
            {above(feny), 51,
                {.skies = {sky(0.0475f, 71.375f)}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 0.5f}},
            {below(nyil), 53,
                {.skies = {sky(0.1f, 95)}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 1}},
            {above(nyil), 60, {.skies = {sky(0.1f, 95)}, .saplings = 80, .branches = tree_full, .lenses = 80}},
            {above(nyil), 65,
                {.skies = {sky(0.5275f, 287.375f)},
                    .forog = 0.2f,
                    .saplings = 80,
                    .branches = tree_full,
                    .lenses = 80}},
            {below(indul), 80, {.skies = {day}, .forog = 0.2f, .saplings = 80, .branches = tree_full, .lenses = 80}}},
        Phases{50.5f, 60, -1, -1, -1, 0}},

    {"the beat: every second beat flashes, then every beat",
        {{above(nyil), 80, {.skies = {sky(0.1f, 95)}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 0}},
            {above(indul), 100, white},
            // Black for the first beat period: the remainder is negative there.
            {above(indul), 100.2f,
                {.skies = {day, grey(0)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1,
                    .lenses = 80}},
            {above(indul), 100 + P0 + 0.1f,
                {.skies = {day, grey(0.5f)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1,
                    .lenses = 80}},
            {above(indul), 100 + P0 + 0.3f,
                {.skies = {day, grey(0)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}},
            {above(indul), 100 + 2 * P0 + 0.05f,
                {.skies = {day, grey(0)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}},
            {above(indul), 100 + 3 * P0 + 0.05f,
                {.skies = {day, grey(0.75f)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}},
            // Past the sub-threshold: every beat, the camera mirrored on even beats.
            {above(everybeat), 100 + 10 * P0 + 0.1f,
                {.skies = {day, grey(0.5f)},
                    .forog = -1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}},
            {above(everybeat), 100 + 11 * P0 + 0.05f,
                {.skies = {day, grey(0.75f)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}},
            {above(everybeat), 100 + 11 * P0 + 0.25f,
                {.skies = {day, grey(0)},
                    .forog = 1.1f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80}}},
        Phases{80, 80, 100, -1, -1, 0}},

    {"several thresholds at once: white frames one per frame, in order",
        {{above(vege), 100, white}, {above(vege), 100.02f, white}, {above(vege), 100.04f, white},
            {above(vege), 100.06f,
                {.skies = {day},
                    .forog = 0.9f,
                    .cameray = float(15 + 3 * double(100.06f - 100.04f)),
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}}},
        Phases{100, 100, 100, 100.02f, 100.04f, 0}},

    {"every beat, the turning tree and the wave lines",
        {{above(nyil), 80, {.skies = {sky(0.1f, 95)}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 0}},
            {above(indul), 100, white}, {above(indul2), 140, white},
            {above(indul2), 140.1f,
                {.skies = {day, grey(0.5f)},
                    .forog = -1.5f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1,
                    .lenses = 80,
                    .szin = 1,
                    .strips = 18,
                    .ampli = 4}},
            {above(indul2), 140 + P0 + 0.35f,
                {.skies = {day, grey(0)},
                    .forog = -1.5f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80,
                    .strips = 18,
                    .ampli = 0}},
            {above(indul2), 140 + 2 * P0 + 0.05f,
                {.skies = {day, grey(0.75f)},
                    .forog = -1.5f,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .lenses = 80,
                    .strips = 18,
                    .ampli = 5}}},
        Phases{80, 80, 100, 140, -1, 0.05f}},

    {"the end: camera rises, saplings swell, all folds and fades",
        {{above(nyil), 80, {.skies = {sky(0.1f, 95)}, .saplings = 80, .branches = tree_full, .lenses = 80, .szin = 0}},
            {above(indul), 100, white}, {above(indul2), 140, white}, {above(vege), 200, white},
            {above(vege), 210,
                {.skies = {day},
                    .forog = 0.9f,
                    .cameray = 45,
                    .saplings = 80,
                    .sapling_scale = 1,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 220,
                {.skies = {day},
                    .cameray = 75,
                    .saplings = 80,
                    .sapling_scale = 1,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 222,
                {.skies = {day},
                    .cameray = 81,
                    .saplings = 80,
                    .sapling_scale = 2,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 225,
                {.skies = {day},
                    .cameray = 90,
                    .saplings = 80,
                    .sapling_scale = 3.5f,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 226,
                {.skies = {day, sky(0.7499f, 374.95f)},
                    .cameray = 93,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 227,
                {.skies = {day, sky(0.4999f, 249.95f)},
                    .cameray = 96,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 1}},
            {above(vege), 228,
                {.skies = {day, sky(0.2499f, 124.95f)},
                    .cameray = 99,
                    .saplings = 80,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 0.5f}},
            {above(vege), 229,
                {.skies = {day, sky(0, 0.001f)},
                    .forog = 0.9f,
                    .cameray = 102,
                    .saplings = 80,
                    .sapling_scale = 5.5f,
                    .branches = tree_full,
                    .leaves = 128,
                    .fade = 0}}},
        Phases{80, 80, 100, 140, 200, 0}},

    {"the foliage needs only the beat, not the grown tree",
        {{above(indul), 5, white},
            {above(indul), 6,
                {.skies = {sky(0.1f + 0.9f * 0.095f, float(450 * (0.1 + 0.9 * 0.095) + 50)), grey(0)},
                    .tree_scale = -2.4f,
                    .leaves = 128,
                    .fade = 1,
                    .lenses = 80,
                    .szin = 1}}},
        Phases{5, 5, 5, -1, -1, 0}},
};

// The tolerance is relative for large values and absolute below 1: a fog end of 500 may be off by
// 0.1, a brightness of 0.5 by 0.0002. NaN fails.
void expect_near(float got, float want, const std::string& what)
{
    EXPECT_NEAR(got, want, 2e-4 * std::max(1.0f, std::fabs(want))) << what;
}

TEST_F(Scene, TimelineFrameByFrame)
{
    for (const Sequence& seq : sequences) {
        // The phases are globals, so without this a sequence would begin with those of the one
        // before it.
        reset_show();
        for (const Frame& f : seq.frames) {
            const std::string at = std::string(seq.name) + ", frame at " + std::to_string(f.t) + " s";
            MP3_frames = f.frames;
            // Read before Render, which changes it. The replay needs the binding the frame began
            // with.
            const int bound_before = agl_textureid;
            gldouble::reset();
            // Render prints a trace line for each call; it is swallowed here so that it does not
            // bury the test output.
            testing::internal::CaptureStdout();
            Render(f.t);
            testing::internal::GetCapturedStdout();
            const Seen s = look(gldouble::calls(), bound_before);
            const Expect& e = f.e;

            EXPECT_EQ(s.white, e.white) << at;
            if (e.white) {
                // The whole frame is these three calls: no camera, no fog and no objects.
                // Comparing the full log also catches something drawn over the white.
                EXPECT_EQ(
                    gldouble::calls(), (Calls{"glColor3f(1, 1, 1)", "glClearColor(1, 1, 1, 0)", "glClear(16640)"}))
                    << at;
                continue;
            }
            EXPECT_TRUE(s.faults.empty()) << at << ": " << (s.faults.empty() ? "" : s.faults[0]);
            // Asserted, because the loop below indexes what was seen by the expected count.
            ASSERT_EQ(s.skies.size(), e.skies.size()) << at;
            for (size_t i = 0; i < e.skies.size(); ++i) {
                expect_near(s.skies[i].r, e.skies[i].r, at + ": sky red");
                expect_near(s.skies[i].g, e.skies[i].g, at + ": sky green");
                expect_near(s.skies[i].b, e.skies[i].b, at + ": sky blue");
                expect_near(s.skies[i].fogend, e.skies[i].fogend, at + ": fog end");
            }
            // Compared exactly. That is why the table writes one height as 15 + 3 * double(100.06f
            // - 100.04f): the float difference is not quite 0.02, and 15.06 would not match.
            EXPECT_EQ(s.eye[1], e.cameray) << at;
            if (e.forog) {
                // The product is formed in float and widened only for the sine, as at these angles
                // rounding in another order would exceed what EXPECT_DOUBLE_EQ allows. The eye
                // circles at a radius of 20.
                const float a = f.t * *e.forog;
                EXPECT_DOUBLE_EQ(s.eye[0], 20 * std::sin(double(a))) << at << ": camera speed";
                EXPECT_DOUBLE_EQ(s.eye[2], 20 * std::cos(double(a))) << at << ": camera speed";
            }
            EXPECT_EQ(s.saplings, e.saplings) << at;
            // Each sapling is checked, so one with a scale of its own is found.
            if (e.sapling_scale)
                for (float sc : s.sapling_scales)
                    expect_near(sc, *e.sapling_scale, at + ": sapling scale");
            EXPECT_EQ(s.branches, e.branches) << at;
            if (e.tree_scale) {
                // Asserted before it is dereferenced: the scale is empty when neither a branch nor
                // a leaf was drawn.
                ASSERT_TRUE(s.tree_scale) << at;
                expect_near(*s.tree_scale, *e.tree_scale, at + ": tree scale");
            }
            EXPECT_EQ(s.leaves, e.leaves) << at;
            if (e.fade) {
                ASSERT_TRUE(s.fade) << at;
                expect_near(*s.fade, *e.fade, at + ": foliage brightness");
            }
            EXPECT_EQ(s.lenses, e.lenses) << at;
            if (e.szin) {
                ASSERT_TRUE(s.szin) << at;
                expect_near(*s.szin, *e.szin, at + ": lens brightness");
            }
            EXPECT_EQ(s.strip_sizes.size(), size_t(e.strips)) << at;
            // Forty vertices are eight sections of five.
            for (int n : s.strip_sizes)
                EXPECT_EQ(n, 40) << at;
            if (e.ampli) {
                // The first vertex at 30, then 30 + ampli * sin(l + k).
                ASSERT_EQ(s.wave_heights.size(), 5u) << at;
                EXPECT_EQ(s.wave_heights[0], 30) << at;
                // The phase of the wave depends on the show time alone, so the expected heights
                // need no history. With an amplitude of 0 the four moving vertices must also lie
                // at 30.
                const float l = 50 * f.t;
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(s.wave_heights[size_t(k) + 1], 30 + *e.ampli * std::sin(double(l) + k), 1e-3)
                        << at << ": wave " << k;
            }
        }
        if (seq.after) {
            const Phases& p = *seq.after;
            // A phase stores the show time of the frame that started it, so exact comparison is
            // right. When several thresholds are passed at once, the first three start in the same
            // frame, while the second beat section and the end each wait for a frame of their own:
            // 100, 100.02 and 100.04.
            const Phases got{timefeny, timenyil, timeindul, timeindul2, timevege, zuforog};
            EXPECT_EQ(got.feny, p.feny) << seq.name;
            EXPECT_EQ(got.nyil, p.nyil) << seq.name;
            EXPECT_EQ(got.indul, p.indul) << seq.name;
            EXPECT_EQ(got.indul2, p.indul2) << seq.name;
            EXPECT_EQ(got.vege, p.vege) << seq.name;
            EXPECT_EQ(got.zuforog, p.zuforog) << seq.name;
        }
    }
}

TEST_F(Scene, TreeShapeFollowsTheTimeline)
{
    // Opening: the spread ramps to 0.9999, never 1 (whose remainder is 0).
    MP3_frames = above(nyil);
    testing::internal::CaptureStdout();
    // This frame starts the opening, so the ramp counts from 60 and the spread is still 0.
    Render(60);
    EXPECT_EQ(spread, 0);
    Render(60 + 10);
    EXPECT_FLOAT_EQ(spread, float(0.095 * 10));
    Render(60 + 20);
    // 0.095 * 20 would be 1.9, so the ramp has long reached its cap.
    EXPECT_EQ(spread, 0.9999f);
    // The twist is a fifth of the spread, taken as a fraction of a full turn and converted to
    // radians.
    EXPECT_FLOAT_EQ(twist, float(0.2 * 0.9999f * 2 * pi));
    EXPECT_FLOAT_EQ(balance, float((0.45 - 0.5) * pi / 2));
    // The turning tree: 0.05 turns per second on top of 0.2 of the spread.
    MP3_frames = above(indul);
    // The beat has to start in a frame of its own before the position moves on. Were both
    // thresholds passed at once, the frame at 140 would be the first white one and the turning
    // would begin later than this test assumes.
    Render(100);
    MP3_frames = above(indul2);
    Render(140);
    Render(150);
    // The turning uses the whole show time, not the time since 140: 0.19998 + 150 * 0.05 = 7.69998
    // turns, of which the remainder 0.69998 counts.
    EXPECT_NEAR(twist, std::fmod(0.2 * 0.9999 + 150 * 0.05, 1) * 2 * pi, 1e-5);
    // The end: the spread folds from d = 27 to 28.9998.
    MP3_frames = above(vege);
    Render(200);
    // Here d is 27, where the fold begins, so the spread is untouched. It then loses 0.5 a second:
    // 0.4999 at 228, and at 229 it is held at 0 instead of going negative.
    Render(227);
    EXPECT_EQ(spread, 0.9999f);
    Render(228);
    EXPECT_NEAR(spread, 0.4999, 1e-6);
    Render(229);
    EXPECT_EQ(spread, 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(Scene, EveryFrameTracesItsTimerAndShowTime)
{
    MP3_frames = above(feny);
    testing::internal::CaptureStdout();
    // The times 50.5 and 100.25 are exact in binary, so the six printed decimals do not depend on
    // rounding.
    Render(50.5f);
    MP3_frames = above(indul);
    Render(100.25f); // a white frame traces too
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Render called. timer=8801280  fTime=50.500000\n"
        "Render called. timer=16814592  fTime=100.250000\n");
}

} // namespace

namespace {

// The whole show at one frame per second, the music position running with
// the show time as it would from a stream decoded at 44100 Hz: every phase
// begins once, at its music second; three white frames; the end fades to black.
TEST_F(Scene, TheWholeShowFromStartToEnd)
{
    // Pointers to the phase globals, so the table can be set up before the show runs and read
    // after it.
    struct Start {
        const float* phase;
        int threshold;
    } starts[] = {{&timefeny, feny}, {&timenyil, nyil}, {&timeindul, indul}, {&timeindul2, indul2}, {&timevege, vege}};
    int white_frames = 0, flash_frames = 0;
    float last_cameray = 15;
    Sky last_sky{};
    testing::internal::CaptureStdout();
    constexpr float step = 1;
    for (int i = 1; i <= 230; ++i) {
        const float t = float(i) * step;
        // The position is truncated to whole frames, so it can trail the show time by up to one
        // frame but never lead it. The bounds on the phase starts below rely on this.
        MP3_frames = int(double(t) * pcm::bytes_per_second / pcm::frame_bytes);
        const int bound_before = agl_textureid;
        gldouble::reset();
        Render(t);
        const Seen s = look(gldouble::calls(), bound_before);
        if (s.white) {
            ++white_frames;
            // White frames set no sky and no camera, so they must not reach the checks below,
            // which expect both.
            continue;
        }
        ASSERT_TRUE(s.faults.empty()) << t << ": " << s.faults[0];
        ASSERT_FALSE(s.skies.empty()) << t;
        last_sky = s.skies.back();
        // Counts a frame whose last sky is a second one with some red in it. A flash that has
        // faded to black does not count.
        flash_frames += s.skies.size() > 1 && s.skies.back().r > 0;
        EXPECT_GE(s.eye[1], last_cameray) << t << ": the camera only rises";
        // Kept for the next frame; white frames leave it as it was.
        last_cameray = float(s.eye[1]);
    }
    testing::internal::GetCapturedStdout();
    for (const Start& st : starts) {
        // Latched at the first frame whose position passed the threshold.
        const double music_seconds = timeline::seconds(st.threshold);
        EXPECT_GT(*st.phase, music_seconds) << st.threshold;
        // The latest possible start is one step after the threshold's own second, plus the one
        // frame lost to truncation.
        EXPECT_LE(*st.phase, music_seconds + step + timeline::seconds(pcm::frame_bytes)) << st.threshold;
    }
    // One each for the beat, the second beat section and the end. The first two phases start
    // without one.
    EXPECT_EQ(white_frames, 3);
    EXPECT_GT(flash_frames, 10);
    EXPECT_EQ(last_sky.g, 0) << "the end is black";
    EXPECT_EQ(last_sky.b, 0) << "the end is black";
    EXPECT_EQ(spread, 0) << "the tree has folded";
    // At 15 + 3d this needs more than 28 seconds of the end phase, about the time the fold takes
    // to finish.
    EXPECT_GT(last_cameray, 100);
}

} // namespace

namespace {

// Enters the first and the second beat sections, then records one frame at
// show time t.
void record_frame_in_second_beat_section(float t)
{
    // Two frames are needed to get there, since each white frame starts one section. Their calls
    // are dropped by the reset, so the log holds the last frame alone.
    MP3_frames = above(indul);
    Render(100);
    MP3_frames = above(indul2);
    Render(140);
    gldouble::reset();
    Render(t);
}

// Nine lines along x at z = -100 ... 100, then nine along z, each from -100
// to 95, back at height 30 every 25 units.
TEST_F(Scene, WaveLinesRunAlongXThenAlongZ)
{
    testing::internal::CaptureStdout();
    record_frame_in_second_beat_section(140.1f);
    testing::internal::GetCapturedStdout();
    // Indexed by strip, then vertex, then coordinate.
    std::vector<std::vector<std::vector<double>>> strips;
    bool in_strip = false;
    for (const auto& text : gldouble::calls()) {
        if (text == "glBegin(GL_LINE_STRIP)")
            strips.emplace_back(), in_strip = true;
        else if (text == "glEnd()")
            in_strip = false;
        else if (in_strip && text.rfind("glVertex3f", 0) == 0)
            strips.back().push_back(parse(text).args);
    }
    ASSERT_EQ(strips.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
        // The nine lines lie 25 apart: i % 9 = 0 gives -100 and 8 gives 100, and the count starts
        // again for the second direction.
        const double across = 25.0 * double(i % 9) - 100;
        const bool along_x = i < 9;
        ASSERT_EQ(strips[i].size(), 40u);
        for (size_t n = 0; n < 40; ++n) {
            const auto& v = strips[i][n];
            // n / 5 is the section and n % 5 the step of 5 units inside it. Vertex 7 lies at 25 -
            // 100 + 10 = -65 and vertex 39 at 175 - 100 + 20 = 95. All values are whole, so they
            // compare exactly.
            const double along = 25.0 * double(n / 5) - 100 + 5.0 * double(n % 5);
            EXPECT_EQ(along_x ? v[0] : v[2], along) << "strip " << i << " vertex " << n;
            EXPECT_EQ(along_x ? v[2] : v[0], across) << "strip " << i << " vertex " << n;
            // The first vertex of a section is fixed at 30, which ties the waves to the height of
            // the lens sprites.
            if (n % 5 == 0)
                EXPECT_EQ(v[1], 30) << "strip " << i << " vertex " << n;
            else
                EXPECT_EQ(v[1], strips[0][n % 5][1]) << "the same four heights in every section";
        }
    }
}

} // namespace

namespace {

// The lens sprites' additive state, set in order before the first sprite and
// restored in order after the wave lines, the frame's last drawing.
TEST_F(Scene, LensSpritesSetAndRestoreTheirStateInOrder)
{
    testing::internal::CaptureStdout();
    record_frame_in_second_beat_section(140.5f);
    testing::internal::GetCapturedStdout();
    const Calls& log = gldouble::calls();
    const auto first = std::find(log.begin(), log.end(), "glCallList(" + std::to_string(lens_list) + ")");
    ASSERT_NE(first, log.end());
    // Searches backwards from the first sprite for the nearest colour call, since the same call
    // may also occur earlier in the frame.
    const auto colour = std::find(std::make_reverse_iterator(first), log.rend(), "glColor3f(1, 1, 1)");
    ASSERT_NE(colour, log.rend());
    // base() of a reverse iterator points one past its element, so one is subtracted to include
    // the colour call. The list call itself is left out.
    EXPECT_EQ(Calls(colour.base() - 1, first),
        (Calls{"glColor3f(1, 1, 1)", "glEnable(GL_BLEND)", "glBlendFunc(GL_ONE, GL_ONE)", "glDepthMask(GL_FALSE)",
            "glDisable(GL_CULL_FACE)", "glDisable(GL_FOG)", "glEnable(GL_TEXTURE_2D)",
            "glBindTexture(GL_TEXTURE_2D, " + std::to_string(lens_tex) + ")", "glPushMatrix()",
            "glTranslatef(-100, 30, -100)"}));
    // The states are restored in the reverse of the order in which they were set, and the camera's
    // matrix is popped last. Texturing and the lens texture stay on, which is why a replay has to
    // be told the binding left by the previous frame.
    EXPECT_EQ(Calls(log.end() - 6, log.end()),
        (Calls{"glEnd()", "glEnable(GL_FOG)", "glEnable(GL_CULL_FACE)", "glDepthMask(GL_TRUE)", "glDisable(GL_BLEND)",
            "glPopMatrix()"}));
}

} // namespace
