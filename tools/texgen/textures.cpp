// Procedural textures of the show. Everything is computed from a seed with
// our own hash and random generator (the standard distributions differ
// between library versions), so a seed gives the same bytes on every machine.
#include "tools/texgen/textures.h"

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace texgen {
namespace {

constexpr float two_pi = 6.28318530718f;

std::uint32_t hash(std::uint32_t x)
{
    // A 32-bit integer mixer: every input bit moves about half the output bits.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t hash3(int a, int b, std::uint32_t seed)
{
    return hash(static_cast<std::uint32_t>(a) * 0x9e3779b1U ^ hash(static_cast<std::uint32_t>(b) + seed * 0x85ebca6bU));
}

// A small random generator for placing strokes and leaves.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL) {}
    std::uint32_t next()
    {
        state_ += 0x9e3779b97f4a7c15ULL; // splitmix64
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    float uniform() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); } // [0, 1)
    float range(float lo, float hi) { return lo + (hi - lo) * uniform(); }

private:
    std::uint64_t state_;
};

int wrap(int i, int period)
{
    int r = i % period;
    return r < 0 ? r + period : r;
}

float fade(float t)
{
    return t * t * t * (t * (t * 6 - 15) + 10);
}
float lerp(float a, float b, float t)
{
    return a + (b - a) * t;
}
float clamp01(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}
float smoothstep(float e0, float e1, float x)
{
    float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// Gradient noise on a lattice that repeats every (px, py) cells, so a texture
// built from it tiles. Result roughly in [-0.7, 0.7].
float gradient_noise(float x, float y, int px, int py, std::uint32_t seed)
{
    int x0 = static_cast<int>(std::floor(x));
    int y0 = static_cast<int>(std::floor(y));
    float fx = x - static_cast<float>(x0);
    float fy = y - static_cast<float>(y0);
    auto corner = [&](int dx, int dy) {
        std::uint32_t h = hash3(wrap(x0 + dx, px), wrap(y0 + dy, py), seed);
        float angle = static_cast<float>(h & 0xffff) * (two_pi / 65536.0f);
        return std::cos(angle) * (fx - static_cast<float>(dx)) + std::sin(angle) * (fy - static_cast<float>(dy));
    };
    float u = fade(fx), v = fade(fy);
    return lerp(lerp(corner(0, 0), corner(1, 0), u), lerp(corner(0, 1), corner(1, 1), u), v);
}

// Fractal sum over octaves of tileable noise; (u, v) in [0, 1) texture units,
// (fx, fy) the cell counts of the first octave. Result roughly in [-1, 1].
float fbm(float u, float v, int fx, int fy, int octaves, std::uint32_t seed, float gain = 0.5f)
{
    float sum = 0, amp = 1, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp *
            gradient_noise(u * static_cast<float>(fx), v * static_cast<float>(fy), fx, fy,
                seed + 101U * static_cast<std::uint32_t>(o));
        norm += amp;
        amp *= gain;
        fx *= 2;
        fy *= 2;
    }
    return sum / norm * 1.6f;
}

struct Rgb {
    float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t)
{
    return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t)};
}
Rgb scale(Rgb a, float k)
{
    return {a.r * k, a.g * k, a.b * k};
}

std::uint8_t to_byte(float v)
{
    return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255.0f));
}

// A float RGB canvas; strokes and leaves are added into it, then it is
// turned into bytes.
struct Canvas {
    int size;
    std::vector<Rgb> px;
    explicit Canvas(int s) : size(s), px(static_cast<std::size_t>(s) * static_cast<std::size_t>(s), Rgb{0, 0, 0}) {}
    Rgb& at(int x, int y)
    {
        return px[static_cast<std::size_t>(wrap(y, size)) * static_cast<std::size_t>(size) +
            static_cast<std::size_t>(wrap(x, size))];
    }

    Image to_image() const
    {
        Image img;
        img.width = img.height = size;
        img.pixels.reserve(px.size() * 3);
        for (const Rgb& c : px) {
            img.pixels.push_back(to_byte(c.r));
            img.pixels.push_back(to_byte(c.g));
            img.pixels.push_back(to_byte(c.b));
        }
        return img;
    }
};

struct BarkStyle {
    int ridges_u, ridges_v; // crack cells around and along the bark
    float crack_width;      // how much of each ridge cell is dark crack
    Rgb dark, light, crack;
    float warp;
};

// Bark: long ridges along the branch (texture t runs along it), separated by
// dark cracks, the ridges mottled by fine noise; tiles in both directions.
Image make_bark(int size, std::uint32_t seed, const BarkStyle& st)
{
    Canvas c(size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(size);
            float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(size);
            float wu = u + st.warp * fbm(u, v, 3, 4, 3, seed + 7);
            // Ridged noise: 0 along the cracks, 1 on the plates between them.
            float n = fbm(wu, v, st.ridges_u, st.ridges_v, 3, seed + 11, 0.35f);
            float ridge = std::fabs(n);
            float plate = smoothstep(0.0f, st.crack_width, ridge);
            float grain = fbm(u, v, st.ridges_u * 4, st.ridges_v * 16, 3, seed + 23) * 0.5f + 0.5f;
            float tone = fbm(u, v, 4, 4, 3, seed + 31) * 0.5f + 0.5f;
            Rgb base = mix(st.dark, st.light, clamp01(0.25f + 0.6f * grain * tone + 0.3f * tone));
            // Light catches the upper edge of each plate.
            float edge = smoothstep(st.crack_width, st.crack_width * 2.5f, ridge) *
                (1 - smoothstep(st.crack_width * 2.5f, 0.6f, ridge));
            base = scale(base, 0.85f + 0.25f * edge);
            c.at(x, y) = mix(st.crack, base, plate);
        }
    }
    return c.to_image();
}

} // namespace

Image make_trunk(int size, std::uint32_t seed)
{
    BarkStyle st{12, 2, 0.20f, {0.22f, 0.14f, 0.09f}, {0.55f, 0.40f, 0.27f}, {0.05f, 0.03f, 0.02f}, 0.06f};
    return make_bark(size, seed ^ 0x7472756eU, st);
}

Image make_zu2(int size, std::uint32_t seed)
{
    BarkStyle st{24, 4, 0.12f, {0.45f, 0.38f, 0.30f}, {0.80f, 0.72f, 0.60f}, {0.18f, 0.13f, 0.09f}, 0.03f};
    return make_bark(size, seed ^ 0x7a753200U, st);
}

Image make_talaj(int size, std::uint32_t seed)
{
    seed ^= 0x74616c61U;
    Canvas c(size);
    const Rgb soil_dark{0.23f, 0.16f, 0.10f}, soil_light{0.45f, 0.34f, 0.22f};
    const Rgb grass_dark{0.10f, 0.24f, 0.06f}, grass_light{0.36f, 0.55f, 0.16f};
    std::vector<float> grassiness(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(size);
            float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(size);
            float patches = fbm(u, v, 3, 3, 5, seed + 1);
            float g = smoothstep(-0.25f, 0.2f, patches);
            grassiness[static_cast<std::size_t>(y * size + x)] = g;
            float clod = fbm(u, v, 24, 24, 3, seed + 2) * 0.5f + 0.5f;
            float pebble = smoothstep(0.55f, 0.7f, fbm(u, v, 40, 40, 2, seed + 3));
            Rgb soil = mix(soil_dark, soil_light, clod);
            soil = mix(soil, Rgb{0.62f, 0.58f, 0.52f}, pebble * 0.8f);
            float turf = fbm(u, v, 32, 32, 3, seed + 4) * 0.5f + 0.5f;
            Rgb grass = mix(grass_dark, grass_light, turf);
            c.at(x, y) = mix(soil, grass, g);
        }
    }
    // Blades of grass: short strokes where the ground is grassy, wrapped at the
    // edges like the noise so the tile stays seamless.
    Rng rng(seed);
    int blades = size * size / 6;
    for (int i = 0; i < blades; ++i) {
        float x0 = rng.range(0, static_cast<float>(size));
        float y0 = rng.range(0, static_cast<float>(size));
        float g = grassiness[static_cast<std::size_t>(static_cast<int>(y0) * size + static_cast<int>(x0))];
        if (rng.uniform() > g)
            continue;
        float angle = rng.range(0, two_pi);
        float len = rng.range(2.0f, 7.0f) * static_cast<float>(size) / 512.0f + 1.0f;
        float light = rng.uniform();
        Rgb col = mix(Rgb{0.16f, 0.34f, 0.08f}, Rgb{0.55f, 0.72f, 0.25f}, light);
        for (float t = 0; t <= len; t += 0.5f) {
            int x = static_cast<int>(std::floor(x0 + std::cos(angle) * t));
            int y = static_cast<int>(std::floor(y0 + std::sin(angle) * t));
            Rgb& p = c.at(x, y);
            p = mix(p, col, 0.7f * (1 - 0.5f * t / len));
        }
    }
    return c.to_image();
}

Image make_lomb(int size, std::uint32_t seed)
{
    seed ^= 0x6c6f6d62U;
    Canvas c(size);
    Rng rng(seed);
    const float half = static_cast<float>(size) * 0.5f;
    // Leaves: small pointed ellipses with a darker midrib, pointing away from
    // the centre, their light added up so dense places glow brighter.
    int leaves = 260;
    for (int i = 0; i < leaves; ++i) {
        float r = std::sqrt(rng.uniform()) * 0.40f * static_cast<float>(size);
        float a = rng.range(0, two_pi);
        float cx = half + r * std::cos(a), cy = half + r * std::sin(a);
        float dir = a + rng.range(-0.8f, 0.8f);
        float len = rng.range(0.035f, 0.075f) * static_cast<float>(size);
        float wid = len * rng.range(0.30f, 0.45f);
        Rgb col = mix(Rgb{0.05f, 0.50f, 0.10f}, Rgb{0.50f, 0.85f, 0.15f}, rng.uniform());
        float bright = rng.range(0.15f, 0.4f);
        float ca = std::cos(dir), sa = std::sin(dir);
        int reach = static_cast<int>(len) + 2;
        for (int y = static_cast<int>(cy) - reach; y <= static_cast<int>(cy) + reach; ++y) {
            for (int x = static_cast<int>(cx) - reach; x <= static_cast<int>(cx) + reach; ++x) {
                if (x < 0 || y < 0 || x >= size || y >= size)
                    continue;
                float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
                float along = (dx * ca + dy * sa) / len;   // -1..1 from stem to tip
                float across = (-dx * sa + dy * ca) / wid; // -1..1 across the blade
                float taper = 1 - along * along;
                if (taper <= 0)
                    continue;
                float inside = 1 - (across * across) / taper;
                if (inside <= 0)
                    continue;
                float rib = 0.6f + 0.4f * smoothstep(0.0f, 0.15f, std::fabs(across));
                float k = bright * smoothstep(0.0f, 0.3f, inside) * rib;
                Rgb& p = c.at(x, y);
                p = Rgb{p.r + col.r * k, p.g + col.g * k, p.b + col.b * k};
            }
        }
    }
    // A soft green glow behind the crown, then a radial fade that makes the
    // border black: the quad is drawn additively, so its edges must add nothing.
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float dx = (static_cast<float>(x) + 0.5f - half) / half, dy = (static_cast<float>(y) + 0.5f - half) / half;
            float d = std::sqrt(dx * dx + dy * dy);
            Rgb& p = c.at(x, y);
            float glow = 0.35f * std::exp(-d * d * 5.0f);
            p = Rgb{p.r + 0.10f * glow, p.g + 0.45f * glow, p.b + 0.08f * glow};
            // Saturating tone curve, so overlapping leaves glow instead of clipping flat.
            auto tone = [](float v) { return 0.8f * (1 - std::exp(-1.4f * v)); };
            float mask = 1 - smoothstep(0.72f, 0.97f, d);
            p = Rgb{tone(p.r) * mask, tone(p.g) * mask, tone(p.b) * mask};
        }
    }
    return c.to_image();
}

Image make_lens(int size, std::uint32_t seed)
{
    seed ^= 0x6c656e73U;
    Image img;
    img.width = img.height = size;
    img.pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    // The flare is one brightness field; the palette turns it into colour, from
    // deep orange at the faint edge through gold to white at the core.
    img.palette.resize(256 * 3);
    for (int i = 0; i < 256; ++i) {
        float t = static_cast<float>(i) / 255.0f;
        img.palette[static_cast<std::size_t>(i) * 3 + 0] = to_byte(std::min(1.0f, t * 1.9f));
        img.palette[static_cast<std::size_t>(i) * 3 + 1] = to_byte(std::pow(t, 1.25f) * 1.15f);
        img.palette[static_cast<std::size_t>(i) * 3 + 2] = to_byte(std::pow(t, 2.6f) * 1.1f + 0.08f * t);
    }
    const float half = static_cast<float>(size) * 0.5f;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float dx = (static_cast<float>(x) + 0.5f - half) / half, dy = (static_cast<float>(y) + 0.5f - half) / half;
            float r = std::sqrt(dx * dx + dy * dy);
            float a = std::atan2(dy, dx);
            float core = std::exp(-(r * r) / (0.012f));
            float glow = 0.45f * std::exp(-(r * r) / 0.09f);
            // Four main streaks and many thin rays of random length.
            float star = std::pow(std::fabs(std::cos(2 * a)), 80.0f) * std::exp(-r / 0.28f) * 0.9f;
            float rays_n = fbm(a / two_pi + 0.5f, 0.5f, 48, 1, 2, seed) * 0.5f + 0.5f;
            float rays = std::pow(clamp01(rays_n), 6.0f) * std::exp(-r / 0.22f) * 1.4f;
            float ring = 0.22f * std::exp(-std::pow((r - 0.62f) / 0.035f, 2.0f));
            float ghost = 0.12f * std::exp(-std::pow((r - 0.40f) / 0.09f, 2.0f));
            float fadeout = 1 - smoothstep(0.80f, 0.98f, r);
            float v = (core + glow + star + rays + ring + ghost) * fadeout;
            float shaped = 1 - std::exp(-2.2f * v);
            img.pixels[static_cast<std::size_t>(y * size + x)] =
                static_cast<std::uint8_t>(std::lround(clamp01(shaped) * 255.0f));
        }
    }
    return img;
}

std::vector<std::uint8_t> encode_raw(const Image& image)
{
    std::vector<std::uint8_t> out(32, 0);
    std::memcpy(out.data(), "mhwanh", 6);
    out[7] = 4; // format version
    auto put16 = [&](std::size_t at, int v) {
        out[at] = static_cast<std::uint8_t>((v >> 8) & 0xff);
        out[at + 1] = static_cast<std::uint8_t>(v & 0xff);
    };
    put16(8, image.width);
    put16(10, image.height);
    put16(12, static_cast<int>(image.palette.size() / 3));
    out.insert(out.end(), image.palette.begin(), image.palette.end());
    out.insert(out.end(), image.pixels.begin(), image.pixels.end());
    return out;
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// The libjpeg part alone, with nothing that needs destroying between the
// setjmp and a longjmp out of the library.
bool compress(const Image& image, FILE* f, int quality, JpegError& jerr)
{
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = jpeg_error_exit;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPLE*>(image.pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

bool write_jpeg(const Image& image, const std::string& path, int quality, std::string& error)
{
    if (image.paletted()) {
        error = "a paletted image cannot be written as JPEG";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    JpegError jerr{};
    bool ok = compress(image, f, quality, jerr);
    if (!ok)
        error = jerr.message;
    if (std::fclose(f) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace texgen
