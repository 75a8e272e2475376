// Pixel arithmetic of the host's pictures: alpha conversions, resizing, row order.
#include "host/media/Image.h"

#include <algorithm>
#include <cmath>

namespace host {

void Premultiply(Image* image) {
    auto& px = image->rgba;
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        for (size_t c = 0; c < 3; ++c)
            // round(v * a / 255): 255 is odd, so adding 127 never meets a tie.
            px[i + c] = static_cast<std::uint8_t>((px[i + c] * a + 127u) / 255u);
    }
}

void Unpremultiply(Image* image) {
    auto& px = image->rgba;
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        if (a == 0) {
            // Nothing is visible there; keep the file clean instead of keeping stray colour.
            px[i] = px[i + 1] = px[i + 2] = 0;
            continue;
        }
        for (size_t c = 0; c < 3; ++c) {
            // A plug-in breaking rgb <= a would overflow; clamp rather than wrap.
            const unsigned v = (px[i + c] * 255u + a / 2u) / a;
            px[i + c] = static_cast<std::uint8_t>(std::min(v, 255u));
        }
    }
}

Image ResizeBilinear(const Image& src, int width, int height) {
    Image dst;
    dst.Allocate(width, height);
    if (src.width <= 0 || src.height <= 0) return dst;
    const float sx = static_cast<float>(src.width) / static_cast<float>(width);
    const float sy = static_cast<float>(src.height) / static_cast<float>(height);
    for (int y = 0; y < height; ++y) {
        // Pixel centres map onto pixel centres.
        const float fy = std::clamp((y + 0.5f) * sy - 0.5f, 0.0f, static_cast<float>(src.height - 1));
        const int y0 = static_cast<int>(fy);
        const int y1 = std::min(y0 + 1, src.height - 1);
        const float ty = fy - static_cast<float>(y0);
        for (int x = 0; x < width; ++x) {
            const float fx = std::clamp((x + 0.5f) * sx - 0.5f, 0.0f, static_cast<float>(src.width - 1));
            const int x0 = static_cast<int>(fx);
            const int x1 = std::min(x0 + 1, src.width - 1);
            const float tx = fx - static_cast<float>(x0);
            std::uint8_t* out = dst.Pixel(x, y);
            for (int c = 0; c < 4; ++c) {
                const float top = src.Pixel(x0, y0)[c] * (1 - tx) + src.Pixel(x1, y0)[c] * tx;
                const float bottom = src.Pixel(x0, y1)[c] * (1 - tx) + src.Pixel(x1, y1)[c] * tx;
                out[c] = static_cast<std::uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
            }
        }
    }
    return dst;
}

void FlipRows(Image* image) {
    const size_t row = static_cast<size_t>(image->width) * 4u;
    for (int y = 0; y < image->height / 2; ++y) {
        auto a = image->rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        auto b = image->rgba.begin() + static_cast<std::ptrdiff_t>((image->height - 1 - y) * row);
        std::swap_ranges(a, a + static_cast<std::ptrdiff_t>(row), b);
    }
}

}  // namespace host
