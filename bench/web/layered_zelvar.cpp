// zelvar.cpp with its GL calls routed to the browser's GL layer, as the browser
// build compiles it (there by a forced include), for the layered benchmark.
#define ZELVAR_GL_LAYER_ROUTE
#include "web/gl_layer.h"

#include "zelvar.cpp"
