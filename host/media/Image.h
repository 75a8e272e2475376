// 8-bit RGBA pictures on the CPU side of the host: PNG in and out (libpng), premultiplying
// before upload, un-premultiplying the plug-in's output, resizing a clip to the output size.
// Rows run top to bottom as in a PNG; the GL side flips them when uploading and reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, top row first

    void Allocate(int w, int h) {
        width = w;
        height = h;
        rgba.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4u, 0);
    }
    std::uint8_t* Pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4u]; }
    const std::uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4u]; }
};

// Straight to premultiplied alpha: c' = round(c * a / 255).
void Premultiply(Image* image);
// Premultiplied to straight alpha: c = round(c' * 255 / a), at most 255; a pixel with a = 0
// becomes exactly (0, 0, 0, 0), whatever colour it carried.
void Unpremultiply(Image* image);
// Bilinear resize, for clips whose frames are not the output size. Expects premultiplied
// input so that transparent neighbours do not bleed their colour into the edge.
Image ResizeBilinear(const Image& src, int width, int height);
// Reverses the row order (PNG rows run top down, GL rows bottom up).
void FlipRows(Image* image);

// Reads any PNG as 8-bit straight RGBA. On failure returns false with the reason.
bool ReadPng(const std::string& path, Image* out, std::string* error);
// Writes 8-bit straight RGBA. On failure returns false with the reason.
bool WritePng(const std::string& path, const Image& image, std::string* error);
// The same picture, as small as zlib makes it: RGB when every pixel is opaque, the best
// compression, and libpng's choice among all five row filters. For pictures that are kept
// (the gallery's, which go into the documentation); slower to write than WritePng. The bytes
// depend only on the picture and the libpng and zlib versions.
bool WritePngCompact(const std::string& path, const Image& image, std::string* error);

}  // namespace host
