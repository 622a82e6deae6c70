// Inside of the texture compositor: the side rule and the texel composition,
// apart from GL and the registry, so tests and benchmarks can reach them.
#pragma once

#include "loadmap/load_map.h"
#include "loadmap/loadmaps.h"

// The source images of one request, in load order. A slot is used when its
// bit is set in the request's loaded word.
enum { SRC_BASE, SRC_BASEMOD, SRC_MIX, SRC_MIXMASK, SRC_ALPHA, SRC_ALPHAMOD, SRC_COUNT };

// The loaded/neg bit of each source slot.
constexpr int source_bit[SRC_COUNT] = {MAP_BASE, MAP_BASEMOD, MAP_MIX, MAP_MIXMASK, MAP_ALPHA, MAP_ALPHAMOD};

// The square side for a largest source dimension, given GL's maximum size.
int texture_side(int largest, int max_texture_size);

// Fills side x side texels of tex.components bytes each, rows from the first
// uploaded, from the sources that tex.loaded names.
void compose_texels(unsigned char* texels, const texture_st& tex, const map_st (&images)[SRC_COUNT]);
