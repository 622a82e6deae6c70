// Start-up cost of the show's five textures, stage by stage: finding (and for
// RAW images unpacking) the file in the archive, decoding, composing the
// texels, and gluBuild2DMipmaps with the upload; beside libjpeg alone
// decoding the same JPEGs from memory, the anchor.
//
// The textures are the show's own, made as the texgen tool makes them and
// stored in a PAK archive as the pak tool stores them (JPEG plain, RAW
// packed). Upload needs an X display (DISPLAY set; scripts/xvfb.sh starts one).
#include "afs/afs.h"
#include "loadmap/load_map.h"
#include "loadmap/loadmaps.h"
#include "loadmap/loadtxtr.h"
#include "tools/pak/zoppack.h"
#include "tests/support/test_images.h"
#include "tools/texgen/textures.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <GL/glut.h>
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testimg::Bytes;

struct Show {
    const char* name;  // as the scene asks for it
    std::string entry; // the archive entry it resolves to
    bool jpeg;
    Bytes file;     // the file's bytes as made
    map_st image{}; // decoded once, for the compose and upload stages
    Bytes texels;   // composed once, for the upload stage
    int side = 0;
};

std::vector<Show> show;
bool have_gl = false;

// Progress lines of the loaders would drown the report: standard output goes
// to /dev/null while a benchmark loop runs.
class Quiet {
public:
    Quiet()
    {
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// The five images, a PAK holding them, and the archive mounted.
void make_show(const std::string& dir)
{
    const std::uint32_t seed = 1;
    const int quality = 90;
    const struct {
        const char* name;
        const char* entry;
        texgen::Image image;
    } made[] = {
        {"trunk.jpg", "maps/trunk.jpg", texgen::make_trunk(512, seed)},
        {"lens.jpg", "maps/lens.raw", texgen::make_lens(256, seed)},
        {"talaj.jpg", "maps/talaj.jpg", texgen::make_talaj(512, seed)},
        {"lomb.jpg", "maps/lomb.raw", texgen::make_lomb(256, seed)},
        {"zu2.jpg", "maps/zu2.jpg", texgen::make_zu2(256, seed)},
    };
    std::vector<testimg::PakEntry> entries;
    for (const auto& m : made) {
        Show s{m.name, m.entry, std::string(m.entry).ends_with(".jpg"), {}, {}, {}, 0};
        std::string error;
        if (s.jpeg) {
            texgen::write_jpeg(m.image, dir + "/tmp.jpg", quality, error);
            s.file = testimg::read_file(dir + "/tmp.jpg");
        } else {
            s.file = texgen::encode_raw(m.image);
        }
        entries.push_back({s.entry, s.jpeg ? s.file : zop_pack(s.file), static_cast<int>(s.file.size())});
        show.push_back(std::move(s));
    }
    const std::string path = dir + "/zelvar.pak";
    testimg::write_file(path, testimg::pak(entries));
    static std::string kept = path; // the mount keeps no copy of its own
    Quiet quiet;
    afs_init(kept.c_str(), AFS_PAK);
}

int load_image(const Show& s, map_st* image)
{
    if (s.jpeg) {
        FILE* f = afs_fopen2(s.entry.c_str(), "rb");
        const int ok = LoadJPG(f, image);
        afs_fclose2(f);
        return ok;
    }
    afs_FILE* f = afs_fopen(s.entry.c_str(), "rb");
    const int ok = LoadRAW(f, image);
    afs_fclose(f);
    return ok;
}

texture_st request_for(const Show& s)
{
    texture_st t{};
    t.baseweight = 1.0f;
    t.neg = MAP_MIPMAP;
    t.loaded = MAP_BASE;
    t.components = 3;
    t.width = t.height = s.side;
    return t;
}

void prepare()
{
    Quiet quiet;
    for (Show& s : show) {
        if (!load_image(s, &s.image))
            std::abort();
        s.side = texture_side(std::max(s.image.xsize, s.image.ysize), 512);
        s.texels.resize(static_cast<std::size_t>(s.side) * s.side * 3);
        map_st images[SRC_COUNT] = {s.image};
        compose_texels(s.texels.data(), request_for(s), images);
    }
}

// Stage 1: the lookup, and for RAW images the whole file unpacked.
void BM_FindAndUnpack(benchmark::State& state)
{
    const Show& s = show[state.range(0)];
    for (auto _ : state) {
        if (s.jpeg) {
            FILE* f = afs_fopen2(s.entry.c_str(), "rb");
            benchmark::DoNotOptimize(f);
            afs_fclose2(f);
        } else {
            afs_FILE* f = afs_fopen(s.entry.c_str(), "rb");
            benchmark::DoNotOptimize(f);
            afs_fclose(f);
        }
    }
}

// Stage 2: decoding, from the archive stream (JPEG) or the unpacked file (RAW).
void BM_Decode(benchmark::State& state)
{
    const Show& s = show[state.range(0)];
    afs_FILE* raw = s.jpeg ? nullptr : afs_fopen(s.entry.c_str(), "rb");
    Quiet quiet;
    for (auto _ : state) {
        map_st image{};
        if (s.jpeg) {
            FILE* f = afs_fopen2(s.entry.c_str(), "rb");
            LoadJPG(f, &image);
            afs_fclose2(f);
        } else {
            raw->pos = 0;
            LoadRAW(raw, &image);
        }
        FreeMAP(&image);
    }
    afs_fclose(raw);
}

// The anchor: libjpeg alone decoding the same JPEG from memory.
void BM_LibjpegAlone(benchmark::State& state)
{
    const Show& s = show[state.range(0)];
    if (!s.jpeg) {
        state.SkipWithError("not a JPEG");
        return;
    }
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    Bytes pixels;
    for (auto _ : state) {
        jpeg_mem_src(&cinfo, s.file.data(), s.file.size());
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
        pixels.resize(row * cinfo.output_height);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW line = pixels.data() + row * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &line, 1);
        }
        jpeg_finish_decompress(&cinfo);
        benchmark::DoNotOptimize(pixels.data());
    }
    jpeg_destroy_decompress(&cinfo);
}

// Stage 3: the texels of a plain texture, as LoadSimpleMap builds it.
void BM_Compose(benchmark::State& state)
{
    Show& s = show[state.range(0)];
    const texture_st t = request_for(s);
    map_st images[SRC_COUNT] = {s.image};
    for (auto _ : state) {
        compose_texels(s.texels.data(), t, images);
        benchmark::ClobberMemory();
    }
}

// Stage 4: a new texture name, its parameters and gluBuild2DMipmaps, finished
// by GL before the clock stops; the texture is deleted again.
void BM_MipmapsUpload(benchmark::State& state)
{
    if (!have_gl) {
        state.SkipWithError("no X display");
        return;
    }
    const Show& s = show[state.range(0)];
    for (auto _ : state) {
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        gluBuild2DMipmaps(GL_TEXTURE_2D, 3, s.side, s.side, GL_RGB, GL_UNSIGNED_BYTE, s.texels.data());
        glFinish();
        state.PauseTiming();
        glDeleteTextures(1, &id);
        state.ResumeTiming();
    }
}

// All five through the real entry point, as the scene loads them. A repeat
// would be answered by the registry, so each round asks with other unused
// bits of neg: the same work, a new request.
void BM_LoadSimpleMapFive(benchmark::State& state)
{
    if (!have_gl) {
        state.SkipWithError("no X display");
        return;
    }
    static int round = 0;
    Quiet quiet;
    for (auto _ : state) {
        const int neg = MAP_MIPMAP | (++round << 12);
        for (const Show& s : show) {
            char* name = fix_mapname(s.name);
            const texture_st* t =
                load_texture(name, nullptr, 1.0f, nullptr, nullptr, 0.0f, nullptr, nullptr, 0.0f, neg);
            if (t->id == 0) {
                state.SkipWithError("the registry is full");
                return;
            }
        }
        glFinish();
    }
}

void per_texture(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < 5; ++i)
        b->Arg(i);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FindAndUnpack)->Apply(per_texture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Apply(per_texture);
BENCHMARK(BM_LibjpegAlone)->Apply(per_texture);
BENCHMARK(BM_Compose)->Apply(per_texture);
BENCHMARK(BM_MipmapsUpload)->Apply(per_texture);
// The registry holds 512 requests: 80 rounds of five, once, stay within it.
BENCHMARK(BM_LoadSimpleMapFive)->Unit(benchmark::kMillisecond)->Iterations(80)->Repetitions(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("texture_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    make_show(dir.string());
    if (std::getenv("DISPLAY")) {
        int gargc = 1;
        char name[] = "texture_bench";
        char* gargv[] = {name, nullptr};
        glutInit(&gargc, gargv);
        glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
        glutInitWindowSize(64, 64);
        glutCreateWindow(name);
        have_gl = true;
    }
    prepare();
    for (std::size_t i = 0; i < show.size(); ++i)
        std::printf("texture %zu: %-9s %-15s %dx%d -> %dx%d, %zu bytes%s\n", i, show[i].name, show[i].entry.c_str(),
            show[i].image.xsize, show[i].image.ysize, show[i].side, show[i].side, show[i].file.size(),
            show[i].jpeg ? "" : " (stored packed)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
