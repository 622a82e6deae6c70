// The scene: the recursive tree, the set-up with its props, and the timeline
// that composes every frame from the show time and the music position.
#pragma once

// The scene's flags: an int, true is 1.
using zbool = int;

// Set-up and props.
int Init();                                            // needs a current GL context
void sethorizon(float r, float g, float b, float farplane);
void drawcone();
int gettime();                                         // music position, PCM bytes

// Tree.
void setparam(float nbalance, float nspread, float ntwist); // -1 leaves one unchanged
void treerender(zbool drawtree, float fade);
void tree(int branch);
float dta(float deg); // radians to degrees, by 57.3

// Timeline: one frame at show time fTime (seconds).
void Render(float fTime);
