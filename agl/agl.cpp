// GL state cache. Compares before it calls: a request equal to the cached
// value costs no GL call at all.
#include "agl/agl.h"

#include <GL/gl.h>

#include <array>
#include <cstddef>
#include <utility>

int agl_blendmode = 0;
int agl_textureid = 0;
int agl_zbuffermode = 0;

namespace {

// glBlendFunc arguments of blend modes 1 to 4.
constexpr std::array<std::pair<GLenum, GLenum>, 4> blend_funcs{{
    {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
    {GL_ONE, GL_ONE},
    {GL_ONE, GL_ONE_MINUS_SRC_COLOR},
    {GL_DST_COLOR, GL_SRC_COLOR},
}};

constexpr int depth_test_bit = 1;
constexpr int depth_write_bit = 2;
constexpr int depth_equal_bit = 4;

} // namespace

void aglInit()
{
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    agl_blendmode = 0;
    agl_textureid = 0;
    agl_zbuffermode = depth_test_bit | depth_write_bit;
}

void aglBlend(int mode)
{
    if (mode == agl_blendmode)
        return;
    if (mode == 0) {
        glDisable(GL_BLEND);
    } else {
        if (agl_blendmode == 0)
            glEnable(GL_BLEND);
        if (mode >= 1 && mode <= 4) {
            const auto [src, dst] = blend_funcs[static_cast<std::size_t>(mode - 1)];
            glBlendFunc(src, dst);
        }
    }
    agl_blendmode = mode;
}

void aglTexture(int id)
{
    if (id == agl_textureid)
        return;
    if (id == 0) {
        glDisable(GL_TEXTURE_2D);
    } else {
        // Enabled on every change to a texture, even when already on.
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
    }
    agl_textureid = id;
}

void aglZbuffer(int mode)
{
    const int changed = mode ^ agl_zbuffermode;
    if (changed == 0)
        return;
    if (changed & depth_test_bit) {
        if (mode & depth_test_bit)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
    }
    if (changed & depth_write_bit)
        glDepthMask((mode & depth_write_bit) ? GL_TRUE : GL_FALSE);
    if (changed & depth_equal_bit)
        glDepthFunc((mode & depth_equal_bit) ? GL_EQUAL : GL_LESS);
    // Bits without a GL meaning are remembered with the rest.
    agl_zbuffermode = mode;
}
