// A small straight-alpha picture with every kind of pixel: opaque, partial, transparent with
// colour left in it, and a gradient so that each pixel differs from its neighbours.
#pragma once

#include "host/media/Image.h"

#include <cstdint>

namespace testsupport {

inline host::Image TestPicture(int w, int h) {
    host::Image img;
    img.Allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.Pixel(x, y);
            p[0] = static_cast<std::uint8_t>(30 * x + 7);
            p[1] = static_cast<std::uint8_t>(40 * y + 3);
            p[2] = static_cast<std::uint8_t>(255 - 20 * (x + y));
            p[3] = static_cast<std::uint8_t>(x == 0 ? 0 : y == 0 ? 255 : 37 * x + 11 * y);
        }
    return img;
}

}  // namespace testsupport
