// Unpacking and packing of archive entries, each beside its anchors on the
// same bytes in the same run: zlib's inflate and libdeflate (both at their
// best level) for unpacking speed, the gzip -9 and zopfli programs for
// packed size, zlib level 9 for packing speed.
//
//   build/bench/afs_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "afs/afs.h"
#include "tools/pak/zoppack.h"
#include "tools/texgen/textures.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// 512x512 RGB plasma: overlapping sine waves through three colour curves,
// with a little grain as a painted texture has.
Bytes plasma_texture()
{
    std::mt19937 rng(1);
    Bytes v;
    v.reserve(512 * 512 * 3);
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 512; x++) {
            const double p = std::sin(x / 23.0) + std::sin(y / 17.0) + std::sin((x + y) / 31.0) +
                std::sin(std::hypot(x - 256, y - 256) / 11.0);
            const double c[3] = {128 + 31 * p, 128 + 31 * std::sin(2 * p), 128 + 31 * std::cos(1.5 * p)};
            for (double ch : c)
                v.push_back(static_cast<unsigned char>(std::clamp(int(ch) + int(rng() % 13) - 6, 0, 255)));
        }
    return v;
}

// The show's ground texture at 512x512, as the texture maker draws it.
Bytes show_texture()
{
    return texgen::make_talaj(512, 1).pixels;
}

// 1 MiB of text and binary records in alternating stretches.
Bytes text_binary_mix()
{
    const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "tree", "forks", "camera",
        "orbits", "music", "frame", "texture", "archive", "block", "table", "length", "stream", "sky", "flashes", "on",
        "beat"};
    std::mt19937 rng(2);
    Bytes v;
    int record = 0;
    while (v.size() < (1u << 20)) {
        for (int k = 0; k < 1500; k++) {
            const int n = 3 + int(rng() % 10);
            for (int w = 0; w < n; w++) {
                const char* s = words[rng() % 24];
                v.insert(v.end(), s, s + std::char_traits<char>::length(s));
                v.push_back(w + 1 < n ? ' ' : '.');
            }
            v.push_back('\n');
        }
        for (int k = 0; k < 3000; k++, record++) {
            const uint32_t id = uint32_t(record * 7 % 100000);
            const float f = std::sin(float(record) / 100.0f);
            const auto* fb = reinterpret_cast<const unsigned char*>(&f);
            for (int b = 0; b < 4; b++)
                v.push_back(static_cast<unsigned char>(id >> (8 * b)));
            v.insert(v.end(), fb, fb + 4);
        }
    }
    v.resize(1u << 20);
    return v;
}

struct DataSet {
    Bytes plain, zop, zlib9, deflate12;
};

const DataSet& data_set(const std::string& name)
{
    static std::map<std::string, DataSet> sets;
    auto it = sets.find(name);
    if (it != sets.end())
        return it->second;
    DataSet d;
    d.plain = name == "texture" ? plasma_texture() : name == "show" ? show_texture() : text_binary_mix();
    d.zop = zop_pack(d.plain);
    uLongf zlen = compressBound(uLong(d.plain.size()));
    d.zlib9.resize(zlen);
    compress2(d.zlib9.data(), &zlen, d.plain.data(), uLong(d.plain.size()), 9);
    d.zlib9.resize(zlen);
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    d.deflate12.resize(libdeflate_deflate_compress_bound(c, d.plain.size()));
    d.deflate12.resize(
        libdeflate_deflate_compress(c, d.plain.data(), d.plain.size(), d.deflate12.data(), d.deflate12.size()));
    libdeflate_free_compressor(c);
    return sets.emplace(name, std::move(d)).first->second;
}

const Bytes* feed_from;
size_t feed_pos;

int feed(unsigned char** chunk)
{
    const size_t n = std::min<size_t>(8192, feed_from->size() - feed_pos);
    *chunk = const_cast<unsigned char*>(feed_from->data()) + feed_pos;
    feed_pos += n;
    return int(n);
}

void BM_Unzop(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    Bytes out(d.plain.size() + 1);
    for (auto _ : state) {
        feed_from = &d.zop;
        feed_pos = 0;
        const int n = unzop(out.data(), int(out.size()), feed, nullptr);
        if (n != int(d.plain.size()))
            state.SkipWithError("unzop failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

void BM_ZlibInflate(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    Bytes out(d.plain.size());
    z_stream z{};
    inflateInit(&z);
    for (auto _ : state) {
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(d.zlib9.data());
        z.avail_in = uInt(d.zlib9.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

void BM_Libdeflate(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    Bytes out(d.plain.size());
    libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        if (libdeflate_deflate_decompress(
                dec, d.deflate12.data(), d.deflate12.size(), out.data(), out.size(), nullptr) != LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(dec);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

// Size of what a compressor program writes for the bytes; -1 if it cannot run.
double program_size(const std::string& command, const Bytes& plain)
{
    char path[] = "/tmp/afs_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    const bool written = write(fd, plain.data(), plain.size()) == ssize_t(plain.size());
    close(fd);
    double size = -1;
    if (written) {
        FILE* p = popen((command + " " + path + " 2>/dev/null | wc -c").c_str(), "r");
        long n = 0;
        if (p && std::fscanf(p, "%ld", &n) == 1 && n > 0)
            size = double(n);
        if (p)
            pclose(p);
    }
    unlink(path);
    return size;
}

// Packed sizes: ours (a bare stream), and the gzip files of gzip -9 and
// zopfli (their headers and trailers are 18 bytes).
void BM_PackedSize(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    double gzip9 = 0, zopfli = 0;
    for (auto _ : state) {
        gzip9 = program_size("gzip -9 -c", d.plain);
        zopfli = program_size("zopfli -c", d.plain);
    }
    state.counters["plain"] = double(d.plain.size());
    state.counters["zop"] = double(d.zop.size());
    state.counters["gzip9"] = gzip9;
    state.counters["zopfli"] = zopfli;
    state.counters["zop_vs_gzip9"] = double(d.zop.size()) / gzip9;
    state.counters["zop_vs_zopfli"] = double(d.zop.size()) / zopfli;
}

void BM_ZopPack(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    for (auto _ : state)
        benchmark::DoNotOptimize(zop_pack(d.plain).data());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

void BM_ZlibCompress9(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    Bytes out(compressBound(uLong(d.plain.size())));
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        compress2(out.data(), &n, d.plain.data(), uLong(d.plain.size()), 9);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

const bool registered = [] {
    for (const std::string name : {"texture", "mix", "show"}) {
        benchmark::RegisterBenchmark(("unpack/zop/" + name).c_str(), BM_Unzop, name);
        benchmark::RegisterBenchmark(("unpack/zlib_inflate/" + name).c_str(), BM_ZlibInflate, name);
        benchmark::RegisterBenchmark(("unpack/libdeflate/" + name).c_str(), BM_Libdeflate, name);
    }
    for (const std::string name : {"texture", "mix", "show"}) {
        benchmark::RegisterBenchmark(("pack/zop/" + name).c_str(), BM_ZopPack, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("pack/zlib9/" + name).c_str(), BM_ZlibCompress9, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("size/" + name).c_str(), BM_PackedSize, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
