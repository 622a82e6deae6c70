// The scene: the recursive tree, the set-up with its props, and the timeline
// that composes every frame from the show time and the music position.
#pragma once

// The scene's flags: an int, true is 1.
using zbool = int;

// Set-up and props.
int Init(); // needs a current GL context
void sethorizon(float r, float g, float b, float farplane);
void drawcone();
int gettime(); // music position, PCM bytes

// Tree.
void setparam(float nbalance, float nspread, float ntwist); // -1 leaves one unchanged
void treerender(zbool drawtree, float fade);
void tree(int branch);
float dta(float deg); // radians to degrees, by 57.3

// Timeline: one frame at show time fTime (seconds).
void Render(float fTime);

// Scene state that lives from frame to frame. Public so that tests and
// benchmarks can read it and can put the show back to its start.
extern float balance; // radians: children leave at balance +- pi/4
extern float spread;  // multiplier of the children's bending angles
extern float twist;   // radians turned about the local vertical at every level

// Phase starts in show-time seconds; -1 until the music position first
// passes the phase's threshold.
extern float timefeny;   // the sky glows, lens sprites fade in
extern float timenyil;   // the sky opens, the tree spreads
extern float timeindul;  // the beat: flashes, foliage, faster camera
extern float timeindul2; // flashes on every beat, the tree turns, wave lines
extern float timevege;   // the end: everything folds and fades to black
extern float zuforog;    // turns per second of the tree's twist
extern float cameray;    // camera height
