// The scene: a tree that forks in two at every level, the ground, saplings,
// lens sprites and wave lines under a fogged sky, and the timeline that
// draws them from the show time and the music position.
//
// Arithmetic follows the show's look exactly: values are worked in double
// and rounded to float where they are stored or handed to a float GL call;
// angles go to degrees by 57.3, not 180/pi.
#include "zelvar.h"

#include "agl/agl.h"
#include "loadmap/loadmaps.h"
#include "mp3lib/mp3.h"
#include "setup/show_setup.h"
#include "timeline.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <array>
#include <cmath>
#include <cstdio>

float balance = 0;
float spread = 1;
float twist = 0;

float timefeny = -1;
float timenyil = -1;
float timeindul = -1;
float timeindul2 = -1;
float timevege = -1;
float zuforog = 0;
float cameray = 15;

namespace {

constexpr double pi = 3.14159265358979323846;

// Tree shape. Both are baked into the branch list; treetall is also the step
// from a segment's base to its tip.
constexpr float treetall = 10;
constexpr float treesize = 1;
int DEPTH = 9;             // recursion stops at this level: 9 solid, 7 foliage
zbool treerenderstate = 1; // true: solid pass, false: foliage pass

// One branch segment: a square of half-width 1 at height 0 below one of
// half-width 0.7 at height 1; four side faces, no caps.
constexpr std::array<float, 8> verticesx{-0.7f, -1, 1, 0.7f, -0.7f, -1, 1, 0.7f};
constexpr std::array<float, 8> verticesy{1, 0, 0, 1, 1, 0, 0, 1};
constexpr std::array<float, 8> verticesz{-0.7f, -1, -1, -0.7f, 0.7f, 1, 1, 0.7f};
constexpr std::array<int, 16> indices{0, 1, 2, 3, 3, 2, 6, 7, 7, 6, 5, 4, 4, 5, 1, 0};
constexpr std::array<float, 4> ucoords{0, 0, 1, 1};
constexpr std::array<float, 4> vcoords{0, 1, 1, 0};

// Textures (0: none, drawn untextured) and display lists, made once by Init.
int trunk = 0;
int lens = 0;
int talaj = 0;
int lomb = 0;
int zu = 0;
GLuint branchid = 0;
GLuint leafid = 0;
GLuint lensid = 0;
GLuint talajid = 0;

// The nearest fog end given to GL: fully fogged, yet a range of nonzero length.
constexpr float min_fog_end = 1e-3f;

// Phase thresholds on the music position, PCM bytes, and the beat.
using timeline::everybeat_at; // unlatched: the beat pattern changes
using timeline::feny_at;
using timeline::indul2_at;
using timeline::indul_at;
using timeline::nyil_at;
using timeline::vege_at;
constexpr double beat = timeline::beat_seconds;

// Worked out anew in each frame.
int timer;
float forog;
float horizont;
float szpred;
int drum;
float ampli;

// What every fork of the tree does in the current pass. The parameters do
// not change within a pass, so they are worked out once per pass.
struct Child {
    float meret; // uniform scale
    float szog;  // degrees of lean about z
};
std::array<Child, 2> children;
float twistdeg; // degrees turned about y at every level

float at_most(float v, double limit)
{
    return v > limit ? static_cast<float>(limit) : v;
}

float at_least_zero(float v)
{
    return v < 0 ? 0.0f : v;
}

void work_out_children()
{
    // The scales come from the unspread angles: spread bends without shrinking.
    float szog1 = static_cast<float>(balance + pi / 4);
    float szog2 = static_cast<float>(balance - pi / 4);
    const float meret1 = at_most(static_cast<float>(std::cos(szog1)), 0.7);
    const float meret2 = at_most(static_cast<float>(std::cos(szog2)), 0.7);
    szog1 = szog1 * spread;
    szog2 = szog2 * spread;
    children = {{{meret1, dta(szog1)}, {meret2, dta(szog2)}}};
    twistdeg = dta(twist);
}

void compile_branch()
{
    glBegin(GL_QUADS);
    for (size_t f = 0; f < 4; ++f)
        for (size_t j = 4; j-- > 0;) {
            const auto k = static_cast<size_t>(indices[4 * f + j]);
            glTexCoord2f(ucoords[j], vcoords[j]);
            glVertex3f(treesize * verticesx[k], treetall * verticesy[k], treesize * verticesz[k]);
        }
    glEnd();
}

// A vertex with its texture coordinate.
struct TexVertex {
    float s, t, x, y, z;
};

template <size_t N>
void quads(const std::array<TexVertex, N>& vertices)
{
    glBegin(GL_QUADS);
    for (const TexVertex& v : vertices) {
        glTexCoord2f(v.s, v.t);
        glVertex3f(v.x, v.y, v.z);
    }
    glEnd();
}

// One 60 by 60 leaf in the plane z = 0.
void compile_leaf()
{
    static constexpr std::array<TexVertex, 4> leaf{{
        {0, 0, -30, -30, 0},
        {0, 1, -30, 30, 0},
        {1, 1, 30, 30, 0},
        {1, 0, 30, -30, 0},
    }};
    quads(leaf);
}

// Two crossed 20 by 20 quads, in the planes z = 0 and x = 0.
void compile_lens()
{
    static constexpr std::array<TexVertex, 8> lens_quads{{
        {0, 0, -10, -10, 0},
        {0, 1, -10, 10, 0},
        {1, 1, 10, 10, 0},
        {1, 0, 10, -10, 0},
        {0, 0, 0, -10, -10},
        {0, 1, 0, 10, -10},
        {1, 1, 0, 10, 10},
        {1, 0, 0, -10, 10},
    }};
    quads(lens_quads);
}

// 8 by 8 quads of 250 units from -1000 to 1000, facing up, the texture
// repeated six times across each.
void compile_ground()
{
    glBegin(GL_QUADS);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const float x0 = static_cast<float>(250 * i - 1000);
            const float x1 = x0 + 250;
            const float z0 = static_cast<float>(250 * j - 1000);
            const float z1 = z0 + 250;
            glTexCoord2f(0, 0);
            glVertex3f(x0, 0, z0);
            glTexCoord2f(0, 6);
            glVertex3f(x0, 0, z1);
            glTexCoord2f(6, 6);
            glVertex3f(x1, 0, z1);
            glTexCoord2f(6, 0);
            glVertex3f(x1, 0, z0);
        }
    glEnd();
}

GLuint compile(void (*content)())
{
    const GLuint id = glGenLists(1);
    glNewList(id, GL_COMPILE);
    content();
    glEndList();
    return id;
}

// The 80 sapling places: a 9 by 9 grid, 25 apart, without its centre.
template <typename F>
void each_sapling_place(F draw)
{
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            if (i != 4 || j != 4)
                draw(static_cast<float>(25 * i - 100), static_cast<float>(25 * j - 100));
}

// Additive pass: light is added, nothing hides what is behind it.
void begin_additive()
{
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_FOG);
}

void end_additive()
{
    glEnable(GL_FOG);
    glEnable(GL_CULL_FACE);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
}

void wave_lines(float fTime)
{
    const float l = 50 * fTime;
    glTexCoord2f(0.45f, 0.45f);
    ampli = at_least_zero(static_cast<float>(6 - 20 * std::fmod(double(fTime) - timeindul2, beat)));
    // The four wave heights are the same in every 25-unit section.
    std::array<float, 4> height;
    for (int k = 0; k < 4; ++k)
        height[static_cast<size_t>(k)] = static_cast<float>(30 + ampli * std::sin(double(l) + k));
    // Nine lines along x, then nine along z: u runs along the line, v across.
    for (const bool along_x : {true, false}) {
        const auto vertex = [along_x](float u, float y, float v) {
            if (along_x)
                glVertex3f(u, y, v);
            else
                glVertex3f(v, y, u);
        };
        for (int i = 0; i < 9; ++i) {
            const float v = static_cast<float>(25 * i - 100);
            glBegin(GL_LINE_STRIP);
            for (int j = 0; j < 8; ++j) {
                const float u = static_cast<float>(25 * j - 100);
                vertex(u, 30, v);
                for (int k = 0; k < 4; ++k)
                    vertex(u + 5 * static_cast<float>(k + 1), height[static_cast<size_t>(k)], v);
            }
            glEnd();
        }
    }
}

// Starts the white-frame phases, at most one per frame, in order. Returns
// true when one began.
bool start_white_phase(float fTime)
{
    if (timer > indul_at && timeindul == -1) {
        timeindul = fTime;
    } else if (timer > indul2_at && timeindul2 == -1) {
        timeindul2 = fTime;
        zuforog = 0.05f;
    } else if (timer > vege_at && timevege == -1) {
        timevege = fTime;
        zuforog = 0;
    } else {
        return false;
    }
    return true;
}

// The grey flash of the beat: 1 at the beat, black 0.2 s later.
void beat_flash(float fTime)
{
    double x;
    double period = beat;
    if (timeindul2 != -1) {
        x = double(fTime) - timeindul2;
    } else if (timer > everybeat_at) {
        x = double(fTime) - timeindul;
    } else {
        // Every second beat, the first one beat after the start.
        x = double(fTime) - timeindul - beat;
        period = 2 * beat;
    }
    double v = 1 - 5 * std::fmod(x, period);
    if (v < 0 || v > 1)
        v = 0;
    const auto f = static_cast<float>(v);
    sethorizon(f, f, f, 500);
}

} // namespace

// ---- Tree ----

float dta(float deg)
{
    return static_cast<float>(deg * 57.3);
}

void setparam(float nbalance, float nspread, float ntwist)
{
    // The remainder keeps the sign of its argument.
    if (nbalance != -1)
        balance = static_cast<float>((std::fmod(double(nbalance), 1.0) - 0.5) * pi / 2);
    if (nspread != -1)
        spread = static_cast<float>(std::fmod(double(nspread), 1.0));
    if (ntwist != -1)
        twist = static_cast<float>(std::fmod(double(ntwist), 1.0) * 2 * pi);
}

void tree(int branch)
{
    if (branch >= DEPTH) {
        if (treerenderstate)
            return;
        // The caller's pop restores the matrix.
        glTranslatef(0, treetall, 0);
        glRotatef(twistdeg, 0, 1, 0);
        glCallList(leafid);
        return;
    }
    for (const Child& c : children) {
        glPushMatrix();
        glTranslatef(0, treetall, 0);
        glScalef(c.meret, c.meret, c.meret);
        glRotatef(twistdeg, 0, 1, 0);
        glRotatef(c.szog, 0, 0, 1);
        if (treerenderstate)
            glCallList(branchid);
        tree(branch + 1);
        glPopMatrix();
    }
}

void treerender(zbool drawtree, float fade)
{
    if (drawtree) {
        aglTexture(trunk);
        glCallList(branchid);
        aglTexture(zu);
        DEPTH = 9;
    } else {
        aglTexture(lomb);
        begin_additive();
        glColor3f(fade, fade, fade);
        DEPTH = 7;
    }
    treerenderstate = drawtree;
    work_out_children();
    tree(0);
    if (!drawtree)
        end_additive();
}

// ---- Set-up and props ----

int gettime()
{
    return MP3_frames * pcm::frame_bytes;
}

void sethorizon(float r, float g, float b, float farplane)
{
    // Sky and fog share one colour, so distant things melt into the sky.
    glClearColor(r, g, b, 0);
    const GLfloat colour[4] = {r, g, b, 1};
    glFogfv(GL_FOG_COLOR, colour);
    // Linear fog is undefined when its end equals its start (0), and some
    // drivers then turn the fog off, which would light up the faded-out end
    // of the show. Any end nearer than the near plane (1) fogs everything.
    glFogf(GL_FOG_END, farplane > 0 ? farplane : min_fog_end);
}

void drawcone()
{
    // A fan around the apex: the triangles (1,2,3), (1,5,6), (1,8,9) and
    // (1,11,12) are the four sides; the others have two equal corners.
    static constexpr std::array<std::array<float, 3>, 4> base{{{1, 0, -1}, {1, 0, 1}, {-1, 0, 1}, {-1, 0, -1}}};
    glBegin(GL_TRIANGLE_FAN);
    for (size_t s = 0; s < 4; ++s) {
        const auto& p = base[s];
        const auto& q = base[(s + 3) % 4];
        glTexCoord2f(0.5f, 0);
        glVertex3f(0, 30, 0);
        glTexCoord2f(0, 1);
        glVertex3f(p[0], p[1], p[2]);
        glTexCoord2f(1, 1);
        glVertex3f(q[0], q[1], q[2]);
    }
    glEnd();
}

int Init()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(80.0, 4.0 / 3.0, 1.0, 500.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    trunk = LoadSimpleMap("trunk.jpg");
    lens = LoadSimpleMap("lens.jpg");
    talaj = LoadSimpleMap("talaj.jpg");
    lomb = LoadSimpleMap("lomb.jpg");
    zu = LoadSimpleMap("zu2.jpg");
    aglTexture(zu);

    glEnable(GL_CULL_FACE);
    glEnable(GL_COLOR_MATERIAL);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
    glEnable(GL_DEPTH_TEST);
    glColor3f(1, 1, 1);
    glEnable(GL_FOG);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 0);
    glFogf(GL_FOG_END, 500);

    sethorizon(0, 0.9f, 1, 500);

    branchid = compile(compile_branch);
    leafid = compile(compile_leaf);
    lensid = compile(compile_lens);
    talajid = compile(compile_ground);
    return 1;
}

// ---- Timeline ----

void Render(float fTime)
{
    glColor3f(1, 1, 1);
    forog = 0.2f;
    timer = gettime();
    printf(show_setup::trace_format, timer, double(fTime));

    // The glow, then the opening of the sky and the spread of the tree.
    if (timer > feny_at && timefeny == -1)
        timefeny = fTime;
    horizont = timefeny == -1 ? 0 : at_most(static_cast<float>(0.095 * (double(fTime) - timefeny)), 0.1);
    if (timer > nyil_at && timenyil == -1)
        timenyil = fTime;
    if (timenyil == -1) {
        szpred = 0;
    } else {
        const auto s = static_cast<float>(0.095 * (double(fTime) - timenyil));
        horizont = at_most(static_cast<float>(0.1 + 0.9 * double(s)), 1);
        szpred = at_most(s, 0.9999);
    }

    if (start_white_phase(fTime)) {
        glClearColor(1, 1, 1, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        return;
    }

    if (timeindul != -1) {
        drum = static_cast<int>((double(fTime) - timeindul) * timeline::beats_per_second);
        forog = 1.1f;
        // Past the sub-threshold the camera jumps to its mirror on every beat.
        if (timer > everybeat_at)
            forog = drum % 2 != 0 ? 1.1f : -1.1f;
    }
    if (timeindul2 != -1)
        forog = -1.5f;
    const double d = double(fTime) - timevege; // meaningful once timevege is set
    if (timevege != -1) {
        forog = 0.9f;
        szpred = 0.9999f;
        horizont = 1;
        cameray = static_cast<float>(15 + 3 * d);
        if (d > 27)
            szpred = at_least_zero(static_cast<float>(0.9999 - 0.5 * (d - 27)));
    }

    setparam(0.45f, szpred, static_cast<float>(0.2 * szpred + double(fTime) * zuforog));

    sethorizon(0, static_cast<float>(0.8 * horizont), horizont, static_cast<float>(450.0 * horizont + 50));
    if (timevege != -1 && d > 25) {
        horizont = at_least_zero(static_cast<float>(0.9999 - 0.25 * (d - 25)));
        sethorizon(0, static_cast<float>(0.8 * horizont), horizont, static_cast<float>(500.0 * horizont));
    }
    if ((timeindul != -1 || timeindul2 != -1) && timevege == -1)
        beat_flash(fTime);

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glPushMatrix();
    // The angle is a product, not an integral: a change of speed jumps.
    const float a = fTime * forog;
    gluLookAt(20 * std::sin(double(a)), cameray, 20 * std::cos(double(a)), 0, 15, 0, 0, 1, 0);

    aglTexture(talaj);
    glCallList(talajid);

    if (fTime > 10) {
        aglTexture(trunk);
        each_sapling_place([fTime, d](float x, float z) {
            glPushMatrix();
            glTranslatef(x, 0, z);
            if (fTime < 20) {
                const auto scale = static_cast<float>(0.1 * (double(fTime) - 10));
                glScalef(scale, scale, scale);
            }
            if (timevege != -1 && d > 20) {
                const auto scale = static_cast<float>(1 + 0.5 * (d - 20));
                glScalef(scale, scale, scale);
            }
            drawcone();
            glPopMatrix();
        });
    }

    glPushMatrix();
    if (fTime < 40) {
        const auto scale = static_cast<float>(0.1 * (double(fTime) - 30));
        glScalef(scale, scale, scale);
    }
    if (fTime > 30)
        treerender(1, 1);
    if (timeindul != -1) {
        float fadeout = 1;
        if (timevege != -1 && d > 27)
            fadeout = at_least_zero(static_cast<float>(1 - 0.5 * (d - 27)));
        treerender(0, fadeout);
    }
    glPopMatrix();

    if (timefeny != -1 && timevege == -1) {
        const float szin = at_most(static_cast<float>(double(fTime) - timefeny), 1);
        glColor3f(szin, szin, szin);
        begin_additive();
        aglTexture(lens);
        each_sapling_place([](float x, float z) {
            glPushMatrix();
            glTranslatef(x, 30, z);
            glCallList(lensid);
            glPopMatrix();
        });
        if (timeindul2 != -1)
            wave_lines(fTime);
        end_additive();
    }

    glPopMatrix();
}
