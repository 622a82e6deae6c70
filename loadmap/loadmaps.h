// Texture compositor and registry: builds mipmapped GL textures from up to
// six source images and keeps a record of every request.
#pragma once

// Bits of texture_st::loaded (the image loaded) and texture_st::neg (invert it).
enum {
    MAP_BASE = 0x1,
    MAP_MIX = 0x2,
    MAP_ALPHA = 0x4,
    MAP_BASEMOD = 0x10,
    MAP_MIXMASK = 0x20,
    MAP_ALPHAMOD = 0x40,
    MAP_CLAMP = 0x100,  // neg only: GL_CLAMP instead of GL_REPEAT
    MAP_MIPMAP = 0x200, // neg only: GL_LINEAR_MIPMAP_LINEAR minification
};

struct texture_st {
    char* basemap;
    char* basemod;
    float baseweight;
    char* mixmap;
    char* mixmask;
    float mixweight;
    char* alphamap;
    char* alphamod;
    float alphaweight;
    int neg;
    int loaded;
    int components;
    int width;
    int height;
    unsigned int id;
};

texture_st* load_texture(char* basemap, char* basemod, float baseweight, char* mixmap, char* mixmask, float mixweight,
    char* alphamap, char* alphamod, float alphaweight, int neg);
int LoadSimpleMap(const char* name);
int Load_RGBAmap(const char* name, const char* alphaname);
char* fix_mapname(const char* name);
void PrintMAPinfo();
