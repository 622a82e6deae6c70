// GL state cache: remembers the last blending mode, bound 2D texture and
// depth-buffer mode requested, and calls GL only when a request changes one.
// Valid only while that state is changed through these calls alone.
#pragma once

// Blend mode: 0 off; 1 alpha; 2 additive; 3 (ONE, ONE_MINUS_SRC_COLOR);
// 4 (DST_COLOR, SRC_COLOR); any other value enables blending only.
extern int agl_blendmode;
// Bound texture name; 0 means texturing off.
extern int agl_textureid;
// Depth-buffer bits: 1 test on, 2 writes on, 4 function GL_EQUAL (else GL_LESS).
extern int agl_zbuffermode;

void aglInit();
void aglBlend(int mode);
void aglTexture(int id);
void aglZbuffer(int mode);
