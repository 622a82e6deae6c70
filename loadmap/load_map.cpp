// Image loaders. An image name becomes a path under maps/; a JPEG image there
// is decoded by libjpeg straight from the stream the mounts hand out, a RAW
// image from the whole file in memory (the road on which packed archive
// entries are unpacked). One line of progress per image on standard output.
#include "loadmap/load_map.h"

#include "afs/afs.h"
#include "loadmap/lower.h"

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char maps_dir[] = "maps/";
constexpr std::size_t path_size = 256;
// "maps/", the name, ".jpg" and the terminator must fit the path buffer.
constexpr std::size_t max_name = path_size - (sizeof maps_dir - 1) - 4 - 1;

// RAW: a 32-byte header ("mhwanh", then big-endian 16-bit width, height and
// palette count at 8, 10 and 12), the palette, then the pixels.
constexpr char raw_magic[6] = {'m', 'h', 'w', 'a', 'n', 'h'};
constexpr int raw_header_size = 32;
constexpr int raw_max_colors = 256;

// The largest image, in pixels, the loaders take: 2^26, 8192 x 8192 or a
// 60-megapixel photograph (192 MiB as RGB). Textures are at most 512 on a
// side, and any picture a person makes for one is far below; a header that
// declares more is damaged or hostile. It cannot be judged by the file's
// size: libjpeg fills a cut-off image to its declared end, progressive
// images code long runs of blank blocks in a few bits, and an archive's
// stream does not say where it ends.
constexpr std::size_t max_pixels = std::size_t(1) << 26;
// So the largest RAW file read: an archive entry or a loose file that
// declares more is refused before it is unpacked or read.
constexpr long raw_max_file = raw_header_size + 3 * raw_max_colors + 3 * long(max_pixels);

// The file being loaded, for the lines that name it.
const char* loading = "image";

// libjpeg's state; its error manager hands damage to the handler, which by
// default ends the process on corrupt data as libjpeg's own does.
jpeg_decompress_struct cinfo;
jpeg_error_mgr jerr;

void say_damage(const char*, const char* message, bool fatal)
{
    std::fprintf(stderr, "%s\n", message);
    if (fatal)
        std::exit(EXIT_FAILURE);
}

jpeg_damage_handler on_damage = say_damage;

[[noreturn]] void jpeg_failed(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX];
    info->err->format_message(info, message);
    jpeg_destroy(info);
    on_damage(loading, message, true);
    std::abort(); // a handler that returned: there is no image to go on with
}

void jpeg_warned(j_common_ptr info, int level)
{
    if (level >= 0 || info->err->num_warnings++ > 0)
        return; // trace messages, and warnings after the first
    char message[JMSG_LENGTH_MAX];
    info->err->format_message(info, message);
    on_damage(loading, message, false);
}

int be16(const unsigned char* p)
{
    return p[0] << 8 | p[1];
}

std::size_t bytes_left(const afs_FILE* file)
{
    return file->size > file->pos ? static_cast<std::size_t>(file->size - file->pos) : 0;
}

// Every index must name a palette entry: the compositor looks each one up.
bool indices_in_range(const map_st* map, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i) {
        if (map->map[i] >= map->colors) {
            printf("RAW pixel index %d is not below cols=%d!\n", map->map[i], map->colors);
            return false;
        }
    }
    return true;
}

// Fails (with a line) where the file lacks bytes the header promises, so
// that nothing is allocated for an image that is not there.
bool raw_sizes_fit(const map_st* map, const afs_FILE* file)
{
    if (map->xsize == 0 || map->ysize == 0) {
        printf("RAW image has zero width or height!\n");
        return false;
    }
    const std::size_t palette = 3 * static_cast<std::size_t>(map->colors);
    const std::size_t pixels =
        static_cast<std::size_t>(map->xsize) * static_cast<std::size_t>(map->ysize) * (map->colors ? 1 : 3);
    const std::size_t left = bytes_left(file);
    if (left < palette) {
        printf("RAW file too short for its palette!\n");
        return false;
    }
    if (left - palette < pixels) {
        printf("RAW file too short for its pixels!\n");
        return false;
    }
    return true;
}

} // namespace

int LoadRAW(afs_FILE* file, map_st* map)
{
    unsigned char head[raw_header_size] = {};
    const int items = afs_fread(head, 2, raw_header_size / 2, file);
    if (items < 3 || std::memcmp(head, raw_magic, sizeof raw_magic) != 0) {
        printf("Not .RAW file!\n");
        return 0;
    }
    if (items < raw_header_size / 2) {
        printf("RAW file too short for its header!\n");
        return 0;
    }
    map->xsize = be16(head + 8);
    map->ysize = be16(head + 10);
    map->colors = be16(head + 12);
    map->map = nullptr;
    map->pal = nullptr;
    printf("RAW  xs=%d  ys=%d  cols=%d\n", map->xsize, map->ysize, map->colors);
    if (map->colors > raw_max_colors) {
        std::fprintf(stderr, "%s: RAW palette of %d colours; at most %d\n", loading, map->colors, raw_max_colors);
        return 0;
    }
    if (const std::size_t pixels = std::size_t(map->xsize) * std::size_t(map->ysize); pixels > max_pixels) {
        std::fprintf(stderr, "%s: RAW of %d x %d pixels; at most %zu pixels are loaded\n", loading, map->xsize,
            map->ysize, max_pixels);
        return 0;
    }
    if (!raw_sizes_fit(map, file))
        return 0;

    // Both sizes are below 2^16 and fit what the file holds, so the item
    // counts fit an int.
    const int pixels = map->xsize * map->ysize;
    const int pixel_size = map->colors ? 1 : 3;
    auto* data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(pixels) * pixel_size));
    if (!data) {
        printf("Not enough memory to load texture!!\n");
        return 0;
    }
    unsigned char* pal = nullptr;
    if (map->colors) {
        pal = static_cast<unsigned char*>(std::malloc(3 * static_cast<std::size_t>(map->colors)));
        if (!pal) {
            std::free(data);
            printf("Not enough memory to load palette!\n");
            return 0;
        }
        afs_fread(pal, 1, 3 * map->colors, file);
    }
    afs_fread(data, pixel_size, pixels, file);
    map->map = data;
    map->pal = pal;
    if (map->colors && !indices_in_range(map, static_cast<std::size_t>(pixels))) {
        FreeMAP(map);
        map->map = nullptr;
        map->pal = nullptr;
        return 0;
    }
    return 1;
}

int LoadJPG(FILE* file, map_st* map)
{
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = jpeg_failed;
    jerr.emit_message = jpeg_warned;
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);

    const int components = cinfo.num_components;
    printf("JPG  %d x %d x %d\n", static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
        8 * components);
    // An image record holds RGB pixels or grey indices, nothing else.
    if (components != 1 && components != 3) {
        printf("JPEG images with %d components are not supported!\n", components);
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    const std::size_t pixels = static_cast<std::size_t>(cinfo.image_width) * cinfo.image_height;
    if (pixels > max_pixels) {
        std::fprintf(stderr, "%s: JPEG of %u x %u pixels; at most %zu pixels are loaded\n", loading,
            static_cast<unsigned>(cinfo.image_width), static_cast<unsigned>(cinfo.image_height), max_pixels);
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    const std::size_t row = static_cast<std::size_t>(cinfo.image_width) * components;
    auto* data = static_cast<unsigned char*>(std::malloc(row * cinfo.image_height));
    if (!data) {
        printf("Not enough memory\n");
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }

    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW line = data + row * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &line, 1) != 1)
            break; // a stdio source never suspends; this only guards the loop
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);

    map->xsize = static_cast<int>(cinfo.image_width);
    map->ysize = static_cast<int>(cinfo.image_height);
    map->map = data;
    map->colors = 0;
    map->pal = nullptr;
    if (components == 1) {
        auto* grey = static_cast<unsigned char*>(std::malloc(3 * 256));
        if (!grey) {
            std::free(data);
            map->map = nullptr;
            return 0;
        }
        for (int i = 0; i < 256; ++i)
            std::memset(grey + 3 * i, i, 3);
        map->colors = 256;
        map->pal = grey;
    }
    return 1;
}

int LoadMAP(const char* name, map_st* map)
{
    if (!name || !*name)
        return 0;
    const std::size_t len = std::strlen(name);
    if (len > max_name) {
        printf("Texture name too long (%zu characters)!\n", len);
        return 0;
    }

    char path[path_size];
    std::memcpy(path, maps_dir, sizeof maps_dir - 1);
    std::size_t n = sizeof maps_dir - 1;
    for (std::size_t i = 0; i < len; ++i)
        path[n++] = lower_ascii(name[i]);
    path[n] = '\0';
    printf("Texture '%s': ", path);
    map->map = nullptr;
    map->pal = nullptr;

    // Only a three-character extension is replaced; anything else gets one.
    if (len > 4 && path[n - 4] == '.') {
        std::memcpy(path + n - 3, "jpg", 3);
    } else {
        std::memcpy(path + n, ".jpg", 5);
        n += 4;
    }
    loading = path;
    int ok = 0;
    if (FILE* stream = afs_fopen2(path, "rb")) {
        ok = LoadJPG(stream, map);
        afs_fclose2(stream);
    } else {
        // What stood in the way of the JPEG, when something did, is said
        // before what stood in the way of the RAW.
        char why[2 * (path_size + 160)];
        std::snprintf(why, sizeof why, "%s", afs_why_not_found());
        std::memcpy(path + n - 3, "raw", 3);
        afs_FILE* file = afs_fopen_at_most(path, raw_max_file);
        if (file) {
            ok = LoadRAW(file, map);
            afs_fclose(file);
        } else {
            const std::size_t used = std::strlen(why);
            if (const char* raw_why = afs_why_not_found(); *raw_why)
                std::snprintf(why + used, sizeof why - used, "%s%s", used ? "; " : "", raw_why);
            if (why[0])
                printf("File not found! (%s)\n", why);
            else
                printf("File not found!\n");
        }
    }
    loading = "image";
    return ok;
}

void LoadJPG_on_damage(jpeg_damage_handler handler)
{
    on_damage = handler ? handler : say_damage;
}

void FreeMAP(map_st* map)
{
    std::free(map->map);
    if (map->colors)
        std::free(map->pal);
}
