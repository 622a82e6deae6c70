// Unpacking and packing of archive entries, each beside its anchors on the
// same bytes in the same run: zlib's inflate and libdeflate (both at their
// best level) for unpacking speed, the gzip -9 and zopfli programs for
// packed size and packing time, zlib level 9 for packing speed. Four sets:
// a plasma texture, text and records, the show's ground texture, and a
// photographic image (ImageMagick's plasma fractal, seeded). A table of
// ratios against the anchors (medians when repeated) closes the report.
//
//   build/bench/afs_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "afs/afs.h"
#include "tools/pak/zoppack.h"
#include "tools/texgen/textures.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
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
    // The generator's output is fixed by the C++ standard, and it is reduced with % rather than a
    // library distribution, so the grain is the same sequence on each run.
    std::mt19937 rng(1);
    Bytes v;
    v.reserve(512 * 512 * 3);
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 512; x++) {
            // Four sines keep p within -4 to 4, and the first channel therefore within 128 - 124 =
            // 4 and 128 + 124 = 252 before the grain.
            const double p = std::sin(x / 23.0) + std::sin(y / 17.0) + std::sin((x + y) / 31.0) +
                std::sin(std::hypot(x - 256, y - 256) / 11.0);
            const double c[3] = {128 + 31 * p, 128 + 31 * std::sin(2 * p), 128 + 31 * std::cos(1.5 * p)};
            // The grain is -6 to 6 and is drawn separately for each channel. It can push the first
            // channel out of a byte's range, 252 + 6 = 258 for one, so the sum is clamped before
            // the cast.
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

// 512x512 RGB of ImageMagick's plasma fractal: photographic noise at every
// scale. Empty if the program cannot run.
Bytes photo_image()
{
    Bytes v;
    FILE* p = popen("convert -seed 1 -size 512x512 plasma:fractal -depth 8 rgb:- 2>/dev/null", "r");
    if (!p)
        return v;
    unsigned char buf[65536];
    size_t n;
    // A pipe may hand over less than a full buffer, so reading goes on until fread returns 0 and
    // the pieces are joined.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        v.insert(v.end(), buf, buf + n);
    // A missing or failing program shows as a non-zero exit status, and a cut-off image as a size
    // other than 786432 bytes. Either way the vector is emptied, which is the sign usable() looks
    // for.
    if (pclose(p) != 0 || v.size() != 512 * 512 * 3)
        v.clear();
    return v;
}

// 1 MiB of text and binary records in alternating stretches.
Bytes text_binary_mix()
{
    const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "tree", "forks", "camera",
        "orbits", "music", "frame", "texture", "archive", "block", "table", "length", "stream", "sky", "flashes", "on",
        "beat"};
    std::mt19937 rng(2);
    Bytes v;
    // Runs on across the binary stretches, so the ids and the sine wave continue where the last
    // stretch stopped instead of repeating it.
    int record = 0;
    // The size is tested only between whole rounds of text plus records, so the data overshoots 1
    // MiB and is cut afterwards.
    while (v.size() < (1u << 20)) {
        for (int k = 0; k < 1500; k++) {
            // 3 to 12 words a line. The % 24 below must match the number of entries in words.
            const int n = 3 + int(rng() % 10);
            for (int w = 0; w < n; w++) {
                const char* s = words[rng() % 24];
                v.insert(v.end(), s, s + std::char_traits<char>::length(s));
                v.push_back(w + 1 < n ? ' ' : '.');
            }
            v.push_back('\n');
        }
        for (int k = 0; k < 3000; k++, record++) {
            // Ids climb by 7 and wrap below 100000: record 14285 gives 99995, record 14286 gives
            // 2.
            const uint32_t id = uint32_t(record * 7 % 100000);
            const float f = std::sin(float(record) / 100.0f);
            const auto* fb = reinterpret_cast<const unsigned char*>(&f);
            // The id goes out low byte first whatever the machine, while the float after it is
            // copied in the machine's own byte order. A record is 8 bytes.
            for (int b = 0; b < 4; b++)
                v.push_back(static_cast<unsigned char>(id >> (8 * b)));
            v.insert(v.end(), fb, fb + 4);
        }
    }
    // The cut to exactly 1 MiB may fall inside a line or a record.
    v.resize(1u << 20);
    return v;
}

// One set's plain bytes and three packings of them. zlib9 carries zlib's header and checksum,
// deflate12 is a bare DEFLATE stream, so each needs its own kind of decoder. An empty plain means
// the set could not be made.
struct DataSet {
    Bytes plain, zop, zlib9, deflate12;
};

// Builds a set on first request and keeps it for the whole run, so the benchmarks sharing a name
// work on identical bytes. Callers fetch it before their timed loop, which keeps generation and
// packing out of the figures. The reference stays valid as more sets are added, because std::map
// does not move its elements.
const DataSet& data_set(const std::string& name)
{
    static std::map<std::string, DataSet> sets;
    auto it = sets.find(name);
    if (it != sets.end())
        return it->second;
    DataSet d;
    // Any name not listed here gets the text and records, which is how "mix" is reached.
    d.plain = name == "texture" ? plasma_texture()
        : name == "show"        ? show_texture()
        : name == "photo"       ? photo_image()
                                : text_binary_mix();
    d.zop = zop_pack(d.plain);
    // zlen goes in as the buffer's capacity, the worst case for this input, and comes back as the
    // packed size used for the second resize.
    uLongf zlen = compressBound(uLong(d.plain.size()));
    d.zlib9.resize(zlen);
    compress2(d.zlib9.data(), &zlen, d.plain.data(), uLong(d.plain.size()), 9);
    d.zlib9.resize(zlen);
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    d.deflate12.resize(libdeflate_deflate_compress_bound(c, d.plain.size()));
    // The inner call packs into the worst-case buffer first, and its returned length then trims
    // that same buffer.
    d.deflate12.resize(
        libdeflate_deflate_compress(c, d.plain.data(), d.plain.size(), d.deflate12.data(), d.deflate12.size()));
    libdeflate_free_compressor(c);
    return sets.emplace(name, std::move(d)).first->second;
}

// The input and read position of feed(), kept outside it because its only parameter is the chunk
// pointer. Both must be set before each unpacking.
const Bytes* feed_from;
size_t feed_pos;

// Hands out the packed stream in pieces of up to 8192 bytes and returns the size of each, then 0
// once it is used up. A stream of 20000 bytes goes out as 8192, 8192, 3616 and then 0. The chunk
// points into the stored stream itself, nothing is copied.
int feed(unsigned char** chunk)
{
    const size_t n = std::min<size_t>(8192, feed_from->size() - feed_pos);
    *chunk = const_cast<unsigned char*>(feed_from->data()) + feed_pos;
    feed_pos += n;
    return int(n);
}

// False (and the benchmark skipped) when the set could not be made.
bool usable(benchmark::State& state, const DataSet& d)
{
    if (!d.plain.empty())
        return true;
    state.SkipWithError("no data (is ImageMagick's convert installed?)");
    // After SkipWithError this loop runs no iterations; it only takes the state through its normal
    // start and end.
    for (auto _ : state) {}
    return false;
}

void BM_Unzop(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    if (!usable(state, d))
        return;
    // One byte larger than the expected result, so a correct unpacking ends with the buffer not
    // quite full.
    Bytes out(d.plain.size() + 1);
    for (auto _ : state) {
        feed_from = &d.zop;
        // Without this rewind the second iteration would find the stream already used up.
        feed_pos = 0;
        const int n = unzop(out.data(), int(out.size()), feed, nullptr);
        if (n != int(d.plain.size()))
            state.SkipWithError("unzop failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts unpacked bytes, as the two anchors do, so the speeds compare directly even though the
    // packed sizes differ.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

void BM_ZlibInflate(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    if (!usable(state, d))
        return;
    Bytes out(d.plain.size());
    z_stream z{};
    // Set up once and only reset in the loop, so allocating the inflate state is not timed.
    inflateInit(&z);
    for (auto _ : state) {
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(d.zlib9.data());
        z.avail_in = uInt(d.zlib9.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // All input and room for the exact output are given at once, so a single call must reach
        // the stream's end. Any other result is a failure, including a wrong checksum, whose
        // calculation is part of the time measured here.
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
    if (!usable(state, d))
        return;
    Bytes out(d.plain.size());
    libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        // With a null pointer for the actual size, libdeflate reports success only if the output
        // fills the buffer exactly, so no separate length check is needed.
        if (libdeflate_deflate_decompress(
                dec, d.deflate12.data(), d.deflate12.size(), out.data(), out.size(), nullptr) != LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(dec);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

// Size of what a compressor program writes for the bytes, and the seconds it
// took; -1 if it cannot run.
double program_size(const std::string& command, const Bytes& plain, double* seconds = nullptr)
{
    // A writable array, because mkstemp replaces the X's with the name it chose.
    char path[] = "/tmp/afs_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    const bool written = write(fd, plain.data(), plain.size()) == ssize_t(plain.size());
    close(fd);
    double size = -1;
    if (written) {
        const auto start = std::chrono::steady_clock::now();
        // The pipe's status would be that of wc, not of the compressor, so failure is recognised
        // by a count of 0. The time taken includes starting the shell and both programs.
        FILE* p = popen((command + " " + path + " 2>/dev/null | wc -c").c_str(), "r");
        long n = 0;
        if (p && std::fscanf(p, "%ld", &n) == 1 && n > 0)
            size = double(n);
        if (p)
            pclose(p);
        if (seconds)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    unlink(path);
    return size;
}

// Packed sizes: ours, and the DEFLATE streams in the gzip files of gzip -9
// (no name stored) and zopfli, less their 18 bytes of header and trailer.
constexpr double gzip_frame = 18;

void BM_PackedSize(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    if (!usable(state, d))
        return;
    double gzip9 = 0, zopfli = 0, zopfli_seconds = 0;
    // Registered with one iteration, so each external program runs once per repetition. Only the
    // counters matter here, not the benchmark's own time.
    for (auto _ : state) {
        gzip9 = program_size("gzip -9 -n -c", d.plain) - gzip_frame;
        zopfli = program_size("zopfli -c", d.plain, &zopfli_seconds) - gzip_frame;
    }
    state.counters["zopfli_s"] = zopfli_seconds;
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
    if (!usable(state, d))
        return;
    // The packer returns a new vector each time, so its allocation is part of the measured time.
    for (auto _ : state)
        benchmark::DoNotOptimize(zop_pack(d.plain).data());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

void BM_ZlibCompress9(benchmark::State& state, const std::string& name)
{
    const DataSet& d = data_set(name);
    if (!usable(state, d))
        return;
    Bytes out(compressBound(uLong(d.plain.size())));
    for (auto _ : state) {
        // compress2 overwrites n with the packed size, so the full capacity has to be restored for
        // each iteration.
        uLongf n = uLongf(out.size());
        compress2(out.data(), &n, d.plain.data(), uLong(d.plain.size()), 9);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.plain.size()));
}

// These names choose the data in data_set(), form the benchmark names and are the keys the closing
// table looks up, in this order of rows.
const char* const set_names[] = {"texture", "mix", "show", "photo"};

// The initialiser runs before main, so the benchmarks are already registered when the library
// starts running them.
const bool registered = [] {
    for (const std::string name : set_names) {
        benchmark::RegisterBenchmark(("unpack/zop/" + name).c_str(), BM_Unzop, name);
        benchmark::RegisterBenchmark(("unpack/zlib_inflate/" + name).c_str(), BM_ZlibInflate, name);
        benchmark::RegisterBenchmark(("unpack/libdeflate/" + name).c_str(), BM_Libdeflate, name);
    }
    for (const std::string name : set_names) {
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

// The console report, and then one line per set with the ratios of our
// figures to the anchors' of the same run: medians when the runs are
// repeated, otherwise the single run's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual lines, then stores the figures by benchmark and counter, as in
    // "size/mix.zop". A later run of the same name overwrites an earlier one, so with repetitions
    // the median, reported after the single runs, is what remains.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            // The function name leaves out suffixes such as "/iterations:1", which would otherwise
            // keep Finalize() from finding its keys.
            const std::string& name = r.run_name.function_name; // e.g. unpack/zop/texture
            for (const auto& [counter, value] : r.counters)
                figures[name + "." + counter] = value.value;
            // Brings times to milliseconds. Any unit but milliseconds is taken as the default
            // nanoseconds: 2500000 ns becomes 2.5.
            figures[name + ".ms"] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1 : 1e-6);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A benchmark that was filtered out or skipped gives NaN, which passes through the
        // divisions and prints as nan, leaving the rest of the table intact.
        auto get = [&](const std::string& key) {
            const auto it = figures.find(key);
            return it == figures.end() ? std::nan("") : it->second;
        };
        std::printf("\nRatios against the anchors of this run (unpacking: MB/s of CPU time; packing: bytes, s)\n");
        std::printf("%-8s %8s %8s %8s %8s %8s | %9s %9s %9s %8s %8s | %7s %8s %7s\n", "set", "zop", "zlib", "libdefl",
            "/libdefl", "/zlib", "zop B", "gzip-9 B", "zopfli B", "/zopfli", "/gzip-9", "zop s", "zopfli s", "/zopfli");
        for (const std::string set : set_names) {
            // bytes_per_second is the counter the library derives from SetBytesProcessed; dividing
            // by 1e6 gives decimal megabytes.
            const double zop = get("unpack/zop/" + set + ".bytes_per_second") / 1e6;
            const double zlib = get("unpack/zlib_inflate/" + set + ".bytes_per_second") / 1e6;
            const double libdeflate = get("unpack/libdeflate/" + set + ".bytes_per_second") / 1e6;
            const double size = get("size/" + set + ".zop"), gzip9 = get("size/" + set + ".gzip9");
            const double zopfli = get("size/" + set + ".zopfli");
            const double pack_s = get("pack/zop/" + set + ".ms") / 1000, zopfli_s = get("size/" + set + ".zopfli_s");
            // Speed ratios above 1 mean zop is faster, size and time ratios below 1 that it is
            // smaller or quicker. 900 MB/s against 1200 prints as 0.750.
            std::printf("%-8s %8.1f %8.1f %8.1f %8.3f %8.3f | %9.0f %9.0f %9.0f %8.4f %8.4f | %7.2f %8.2f %7.3f\n",
                set.c_str(), zop, zlib, libdeflate, zop / libdeflate, zop / zlib, size, gzip9, zopfli, size / zopfli,
                size / gzip9, pack_s, zopfli_s, pack_s / zopfli_s);
        }
        std::printf("(sizes: the bare streams, gzip's 18 bytes of frame taken off; zop s: real time of one pack)\n");
    }

private:
    std::map<std::string, double> figures;
};

} // namespace

int main(int argc, char** argv)
{
    // Removes the library's own flags from argv, so whatever is left afterwards is unknown and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
