#include "capture/yuv.h"

#include <cmath>
#include <cstdint>

namespace capture {

namespace {

// BT.709: luma weights of R and B (G takes the rest); video range puts
// luma on 16..235 and chroma on 16..240 around 128.
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
constexpr double luma_scale = 219.0 / 255, chroma_scale = 224.0 / 255;

constexpr int shift = 16;
constexpr int32_t fixed(double c)
{
    return int32_t(c * (1 << shift) + (c < 0 ? -0.5 : 0.5));
}

// Green's weights take what rounding left, so that white is exactly 235 and
// every grey has chroma 128 exactly.
constexpr int32_t y_r = fixed(kr * luma_scale), y_b = fixed(kb * luma_scale);
constexpr int32_t y_g = fixed(luma_scale) - y_r - y_b;
constexpr int32_t cb_r = fixed(-kr / (2 * (1 - kb)) * chroma_scale), cb_b = fixed(0.5 * chroma_scale);
constexpr int32_t cb_g = -cb_r - cb_b;
constexpr int32_t cr_r = fixed(0.5 * chroma_scale), cr_b = fixed(-kb / (2 * (1 - kr)) * chroma_scale);
constexpr int32_t cr_g = -cr_r - cr_b;

constexpr int32_t half = 1 << (shift - 1);

inline uint8_t luma(const uint8_t* p)
{
    return uint8_t((y_r * p[0] + y_g * p[1] + y_b * p[2] + (16 << shift) + half) >> shift);
}

// Over the sums of four pixels' channels: two more bits to take off.
inline uint8_t chroma(int32_t r, int32_t g, int32_t b, int32_t wr, int32_t wg, int32_t wb)
{
    return uint8_t((wr * r + wg * g + wb * b + (128 << (shift + 2)) + (half << 2)) >> (shift + 2));
}

} // namespace

void rgba_to_i420(const unsigned char* rgba, int width, int height, unsigned char* out)
{
    const size_t w = size_t(width), stride = w * 4;
    uint8_t* y_plane = out;
    uint8_t* cb_plane = out + w * size_t(height);
    uint8_t* cr_plane = cb_plane + (w / 2) * size_t(height / 2);
    for (int row = 0; row < height; row += 2) {
        // Output rows row and row + 1 are GL's rows height - 1 - row and the one below.
        const uint8_t* top = rgba + size_t(height - 1 - row) * stride;
        const uint8_t* bottom = top - stride;
        uint8_t* y0 = y_plane + size_t(row) * w;
        uint8_t* y1 = y0 + w;
        for (size_t x = 0; x < w; ++x) {
            y0[x] = luma(top + 4 * x);
            y1[x] = luma(bottom + 4 * x);
        }
        uint8_t* cb = cb_plane + size_t(row / 2) * (w / 2);
        uint8_t* cr = cr_plane + size_t(row / 2) * (w / 2);
        for (size_t x = 0; x < w / 2; ++x) {
            const uint8_t* a = top + 8 * x;
            const uint8_t* b = bottom + 8 * x;
            const int32_t r = a[0] + a[4] + b[0] + b[4];
            const int32_t g = a[1] + a[5] + b[1] + b[5];
            const int32_t bl = a[2] + a[6] + b[2] + b[6];
            cb[x] = chroma(r, g, bl, cb_r, cb_g, cb_b);
            cr[x] = chroma(r, g, bl, cr_r, cr_g, cr_b);
        }
    }
}

} // namespace capture
