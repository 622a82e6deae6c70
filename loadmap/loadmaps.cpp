// Texture entry points: normalise image names and ask the compositor for a
// plain or an alpha-blended texture.
#include "loadmap/loadmaps.h"

#include "loadmap/lower.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t name_size = 256;
constexpr int primary_bits = MAP_BASE | MAP_MIX | MAP_ALPHA;

int texture_id(const texture_st* t)
{
    return (t->loaded & primary_bits) ? static_cast<int>(t->id) : 0;
}

// The registry keeps a name copy only when the record it returns holds that
// very pointer (a new request); for a repeated or refused request the copy
// is ours to free.
void release_unkept(char* copy, const char* kept)
{
    if (copy != kept)
        std::free(copy);
}

} // namespace

char* fix_mapname(const char* name)
{
    if (!name)
        return nullptr;
    char buf[name_size];
    std::size_t n = 0;
    for (; name[n] && n < name_size - 1; ++n) {
        const char c = name[n];
        buf[n] = c == '\\' ? '/' : lower_ascii(c);
    }
    buf[n] = '\0';
    // Drop the extension of the last path part; the first character is never
    // taken for the dot of an extension.
    for (std::size_t i = n; i-- > 1;) {
        if (buf[i] == '/')
            break;
        if (buf[i] == '.') {
            buf[i] = '\0';
            break;
        }
    }
    return strdup(buf);
}

int LoadSimpleMap(const char* name)
{
    char* base = fix_mapname(name);
    const texture_st* t = load_texture(base, nullptr, 1.0f, nullptr, nullptr, 0.0f, nullptr, nullptr, 0.0f, MAP_MIPMAP);
    release_unkept(base, t->basemap);
    return texture_id(t);
}

int Load_RGBAmap(const char* name, const char* alphaname)
{
    char* base = fix_mapname(name);
    char* alpha = fix_mapname(alphaname);
    const texture_st* t = load_texture(base, nullptr, 1.0f, nullptr, nullptr, 0.0f, alpha, nullptr, 1.0f, 0);
    release_unkept(base, t->basemap);
    release_unkept(alpha, t->alphamap);
    return texture_id(t);
}
