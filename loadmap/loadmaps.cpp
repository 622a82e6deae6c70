// Texture entry points. Stand-in until the image loaders and the compositor
// are built: no texture is ever loaded.
#include "loadmap/loadmaps.h"

int LoadSimpleMap(const char*) { return 0; }
int Load_RGBAmap(const char*, const char*) { return 0; }
