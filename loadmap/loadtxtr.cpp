// Texture compositor and registry. Up to six images are sampled onto one
// square power-of-two grid, combined texel by texel, uploaded with their
// mipmaps, and the request is kept so that a repeat costs nothing.
#include "loadmap/loadtxtr.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The cap on registry entries. Nothing here removes an entry, and a request whose images failed to
// load uses one up too.
constexpr int max_textures = 512;

// A fixed array, so the pointers load_texture hands out stay valid as the registry fills. Entries
// keep the caller's name pointers rather than copies, so those strings must outlive the registry
// and stay unchanged.
std::array<texture_st, max_textures> textures;
int texture_db = 0;
// Handed out for a request the full registry cannot take: it keeps the
// weights and neg of the latest such request, no names, and builds nothing.
texture_st refused;

// Both totals count the full-size level and leave out the smaller mipmap levels.
int map_memory_used = 0;
int map_memory_used_16bpp = 0;

// 255 x value truncated toward zero, clamped to a byte. Written so that a
// value out of int range (or NaN) never reaches the conversion.
unsigned char to_byte(double v)
{
    // Comparisons with NaN are false, so the negated test catches it; v <= 0.0 would let it
    // through.
    if (!(v > 0.0))
        return 0;
    if (v >= 255.0)
        return 255;
    return static_cast<unsigned char>(static_cast<int>(v));
}

// One source image as the composition reads it: where each texel column and
// row samples it, and its channel value for every byte (inversion applied).
struct Sampler {
    // Borrowed: the image must stay loaded for as long as the sampler is used.
    const map_st* img = nullptr;
    std::array<float, 256> value{};
    std::vector<std::size_t> column; // pixel column of each texel column
    std::size_t row = 0;             // first pixel of the current texel row

    void start(const map_st& image, bool invert, int side)
    {
        img = &image;
        for (int b = 0; b < 256; ++b) {
            // Dividing by 256 keeps a plain byte below 1: at weight 1, 255 becomes 254.004 and is
            // stored as 254. An inverted 0 is exactly 1 and reaches 255.
            const float v = static_cast<float>(b) * 0.00390625f; // b / 256
            value[b] = invert ? 1.0f - v : v;
        }
        column.resize(side);
        // Nearest pixel by integer division, without filtering. For 100 pixels on a side of 128,
        // column 127 reads 12700 / 128 = 99, the last pixel, so the index stays inside the image.
        for (int x = 0; x < side; ++x)
            column[x] = static_cast<std::size_t>(image.xsize * x / side);
    }

    // Needs start first, and must run for each texel row before sample, which adds the column to
    // this row offset.
    void start_row(int y, int side)
    {
        row = static_cast<std::size_t>(y * img->ysize / side) * static_cast<std::size_t>(img->xsize);
    }

    // The three channel values of the pixel under texel column x.
    void sample(int x, float (&out)[3]) const
    {
        const std::size_t pixel = row + column[x];
        // With a palette, map holds one index per pixel and pal three bytes per entry; without
        // one, map holds the three channel bytes itself. Inversion therefore applies to the
        // colour, not to the index.
        const unsigned char* rgb = img->colors ? img->pal + 3 * std::size_t{img->map[pixel]} : img->map + 3 * pixel;
        out[0] = value[rgb[0]];
        out[1] = value[rgb[1]];
        out[2] = value[rgb[2]];
    }
};

// A texture of the base image alone: every texel byte depends on one source
// byte only, so the arithmetic of the general path is done once per byte
// value (or per palette entry) and looked up per texel.
void compose_plain(unsigned char* out, const texture_st& tex, const map_st& image)
{
    Sampler base;
    base.start(image, (tex.neg & MAP_BASE) != 0, tex.width);
    std::array<unsigned char, 256> byte{};
    // The product is narrowed to float before scaling, as the general path does by storing it in
    // p, so both paths truncate to the same byte.
    for (int b = 0; b < 256; ++b)
        byte[b] = to_byte(255.0 * static_cast<float>(tex.baseweight * base.value[b]));
    // Without a palette, colors is 0, the vector is empty and image.pal is not read.
    std::vector<unsigned char> palette(3 * static_cast<std::size_t>(image.colors));
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = byte[image.pal[i]];

    const int side = tex.width;
    for (int y = 0; y < side; ++y, out += 3 * side) {
        base.start_row(y, side);
        // base.row counts pixels, so it is scaled by the bytes each takes: one for an index, three
        // for RGB.
        const unsigned char* row = image.map + (image.colors ? 1 : 3) * base.row;
        if (image.colors) {
            for (int x = 0; x < side; ++x)
                std::memcpy(out + 3 * x, &palette[3 * std::size_t{row[base.column[x]]}], 3);
        } else {
            for (int x = 0; x < side; ++x) {
                const unsigned char* rgb = row + 3 * base.column[x];
                out[3 * x] = byte[rgb[0]];
                out[3 * x + 1] = byte[rgb[1]];
                out[3 * x + 2] = byte[rgb[2]];
            }
        }
    }
}

bool same_name(const char* a, const char* b)
{
    // Two nulls match, a null and a name do not, and separate strings match when their text is
    // equal, case included.
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

bool same_request(const texture_st& t, const texture_st& r)
{
    // Compares just what the caller asked for. The loaded word, sizes and id are results, still
    // zero in a new request, and would spoil the match.
    return same_name(t.basemap, r.basemap) && same_name(t.basemod, r.basemod) && t.baseweight == r.baseweight &&
        same_name(t.mixmap, r.mixmap) && same_name(t.mixmask, r.mixmask) && t.mixweight == r.mixweight &&
        same_name(t.alphamap, r.alphamap) && same_name(t.alphamod, r.alphamod) && t.alphaweight == r.alphaweight &&
        t.neg == r.neg;
}

const char* source_name(const texture_st& t, int slot)
{
    // Must follow the order of the SRC_ enum, as source_bit does, or a name would load into the
    // wrong slot.
    const char* const names[SRC_COUNT] = {t.basemap, t.basemod, t.mixmap, t.mixmask, t.alphamap, t.alphamod};
    return names[slot];
}

void free_sources(const texture_st& t, map_st (&images)[SRC_COUNT])
{
    for (int s = 0; s < SRC_COUNT; ++s)
        if (t.loaded & source_bit[s])
            FreeMAP(&images[s]);
}

void upload(texture_st& t, const unsigned char* texels)
{
    glGenTextures(1, &t.id);
    printf("Putting %s texture %dx%d, id=%d, neg=%d\n", t.components == 4 ? "RGBA" : "RGB", t.width, t.height,
        static_cast<int>(t.id), t.neg);
    glBindTexture(GL_TEXTURE_2D, t.id);
    const GLfloat wrap = (t.neg & MAP_CLAMP) ? GL_CLAMP : GL_REPEAT;
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The mipmaps are built either way, but GL samples them only when MAP_MIPMAP is set.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (t.neg & MAP_MIPMAP) ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    gluBuild2DMipmaps(
        GL_TEXTURE_2D, t.components, t.width, t.height, t.components == 4 ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, texels);
}

} // namespace

int texture_side(int largest, int max_texture_size)
{
    // Larger images are sampled down to the side chosen here: 300 gives 512, or 256 where GL
    // allows less than 512.
    if (largest > 256)
        return max_texture_size >= 512 ? 512 : 256;
    // Rounds up to a power of two from 32: 100 gives 128, and 256 stays 256.
    int side = 32;
    while (side < largest)
        side *= 2;
    return side;
}

void compose_texels(unsigned char* texels, const texture_st& tex, const map_st (&images)[SRC_COUNT])
{
    if (tex.loaded == MAP_BASE && tex.components == 3) {
        compose_plain(texels, tex, images[SRC_BASE]);
        return;
    }
    const int side = tex.width;
    std::array<Sampler, SRC_COUNT> src;
    std::array<bool, SRC_COUNT> has{};
    for (int s = 0; s < SRC_COUNT; ++s) {
        // Samplers of absent sources are never started and have no image, so each use below is
        // guarded by has.
        has[s] = (tex.loaded & source_bit[s]) != 0;
        if (has[s])
            src[s].start(images[s], (tex.neg & source_bit[s]) != 0, side);
    }
    const int components = tex.components;

    unsigned char* out = texels;
    for (int y = 0; y < side; ++y) {
        for (int s = 0; s < SRC_COUNT; ++s)
            if (has[s])
                src[s].start_row(y, side);
        for (int x = 0; x < side; ++x, out += components) {
            // Without a base image the mix blends over black.
            float p[3] = {0.0f, 0.0f, 0.0f};
            float v[3];
            if (has[SRC_BASE]) {
                src[SRC_BASE].sample(x, v);
                for (int c = 0; c < 3; ++c)
                    p[c] = tex.baseweight * v[c];
                if (has[SRC_BASEMOD]) {
                    src[SRC_BASEMOD].sample(x, v);
                    for (int c = 0; c < 3; ++c)
                        p[c] = p[c] * v[c];
                }
            }
            if (has[SRC_MIX]) {
                float k[3] = {tex.mixweight, tex.mixweight, tex.mixweight};
                if (has[SRC_MIXMASK]) {
                    src[SRC_MIXMASK].sample(x, v);
                    for (int c = 0; c < 3; ++c)
                        k[c] = tex.mixweight * v[c];
                }
                src[SRC_MIX].sample(x, v);
                // A blend per channel: with k 0.25, mix 0.8 and base 0.4 it gives 0.2 + 0.3 = 0.5.
                // A coloured mask thus weighs each channel differently.
                for (int c = 0; c < 3; ++c)
                    p[c] = k[c] * v[c] + (1 - k[c]) * p[c];
            }
            for (int c = 0; c < 3; ++c)
                out[c] = to_byte(255.0 * p[c]);
            if (components == 4) {
                float q[3] = {0.0f, 0.0f, 0.0f};
                if (has[SRC_ALPHA]) {
                    src[SRC_ALPHA].sample(x, q);
                    if (has[SRC_ALPHAMOD]) {
                        src[SRC_ALPHAMOD].sample(x, v);
                        for (int c = 0; c < 3; ++c)
                            q[c] = q[c] * v[c];
                    }
                }
                // Alpha is the weighted brightness of the alpha image; the factors add up to 1, so
                // a grey pixel keeps its value.
                const float alpha = static_cast<float>(tex.alphaweight * (0.3 * q[0] + 0.59 * q[1] + 0.11 * q[2]));
                out[3] = to_byte(255.0 * alpha);
            }
        }
    }
}

texture_st* load_texture(char* basemap, char* basemod, float baseweight, char* mixmap, char* mixmask, float mixweight,
    char* alphamap, char* alphamod, float alphaweight, int neg)
{
    const texture_st request{
        basemap, basemod, baseweight, mixmap, mixmask, mixweight, alphamap, alphamod, alphaweight, neg, 0, 0, 0, 0, 0};
    // Searched before the capacity test, so a known request is still served when the registry is
    // full.
    for (int i = 0; i < texture_db; ++i) {
        if (same_request(textures[i], request)) {
            printf("Texture already loaded!\n");
            return &textures[i];
        }
    }
    if (texture_db == max_textures) {
        printf("Too many textures (%d)! '%s' not loaded.\n", max_textures, basemap ? basemap : "");
        refused = texture_st{};
        refused.baseweight = baseweight;
        refused.mixweight = mixweight;
        refused.alphaweight = alphaweight;
        refused.neg = neg;
        return &refused;
    }

    // The entry is taken before any image loads. If none of the main images does, it stays with id
    // 0, and a repeat returns it without trying again.
    texture_st& t = textures[texture_db++];
    t = request;
    map_st images[SRC_COUNT] = {};
    for (int s = 0; s < SRC_COUNT; ++s) {
        if (!source_name(t, s) || !LoadMAP(source_name(t, s), &images[s]))
            continue;
        t.loaded |= source_bit[s];
        // Width and height first gather the largest dimensions over all loaded images, modifiers
        // included; the square side replaces them below.
        t.width = std::max(t.width, images[s].xsize);
        t.height = std::max(t.height, images[s].ysize);
    }
    // Modifiers and masks alone make no texture, but those that loaded must still be freed.
    if (!(t.loaded & (MAP_BASE | MAP_MIX | MAP_ALPHA))) {
        free_sources(t, images);
        return &t;
    }
    // Decided by the alpha image that loaded, not the one named: if it fails to load, the texture
    // is plain RGB.
    t.components = (t.loaded & MAP_ALPHA) ? 4 : 3;

    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    printf("GL_MAX_TEXTURE_SIZE=%d\n", max_size);
    t.width = t.height = texture_side(std::max(t.width, t.height), max_size);

    const std::size_t bytes = static_cast<std::size_t>(t.components) * t.width * t.height;
    auto* texels = static_cast<unsigned char*>(std::malloc(bytes));
    if (!texels) {
        printf("Out of memory!!!!!!\n");
        std::exit(11);
    }
    // Composition reads the source images and the upload reads the texels, so both buffers are
    // freed only afterwards.
    compose_texels(texels, t, images);
    upload(t, texels);
    map_memory_used += t.width * t.components * t.height;
    map_memory_used_16bpp += t.width * t.height * 2;

    std::free(texels);
    free_sources(t, images);
    return &t;
}

void PrintMAPinfo()
{
    // A 256x256 RGB texture adds 196608 bytes, or 192 kB, to the first figure and 128 kB to the
    // second.
    printf("Total texture memory used: %d kB  (16bpp: %d kB)\n", map_memory_used / 1024, map_memory_used_16bpp / 1024);
}
