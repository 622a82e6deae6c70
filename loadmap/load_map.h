// Image loaders: JPEG and RAW images under maps/, found through the archive
// mounts and decoded into one image record.
#pragma once

#include <cstdio>

struct afs_FILE;

struct map_st {
    int xsize;
    int ysize;
    int colors;         // palette entries, 1 to 256; 0: no palette
    unsigned char* pal; // colors entries of red, green, blue
    unsigned char* map; // rows from the top: 1-byte indices, or RGB triples when colors is 0
};

int LoadMAP(const char* name, map_st* map);
int LoadJPG(FILE* file, map_st* map);
int LoadRAW(afs_FILE* file, map_st* map);
void FreeMAP(map_st* map);
