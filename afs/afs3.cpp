// Mounts and file access. Stand-in until the archive file system is built:
// nothing is mounted and every lookup fails.
#include "afs/afs.h"

int afs_init(const char*, int) { return 0; }
afs_FILE* afs_fopen(const char*, const char*) { return nullptr; }
FILE* afs_fopen2(const char*, const char*) { return nullptr; }
int afs_fclose(afs_FILE* f) { return f ? 0 : -1; }
int afs_fclose2(FILE*) { return 0; }
int afs_fread(void*, int, int, afs_FILE*) { return 0; }
int afs_fseek(afs_FILE*, int, int) { return 0; }
int afs_ftell(afs_FILE* f) { return f ? f->pos : 0; }
int afs_fgetc(afs_FILE*) { return -1; }
