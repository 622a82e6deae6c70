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

// What becomes of a JPEG image libjpeg finds damaged. The handler gets the
// file and libjpeg's message; fatal (the image cannot be decoded), it must
// not return. By default libjpeg's own behaviour: the message on standard
// error (only the first warning of an image), and on a fatal one the process
// ends with status 1. A program that must clean up first sets its own.
using jpeg_damage_handler = void (*)(const char* file, const char* message, bool fatal);
void LoadJPG_on_damage(jpeg_damage_handler handler);
int LoadJPG(FILE* file, map_st* map);
int LoadRAW(afs_FILE* file, map_st* map);
void FreeMAP(map_st* map);
