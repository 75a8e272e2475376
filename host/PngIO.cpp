// PNG reading and writing through libpng's simplified API (8-bit straight RGBA).
#include "host/Image.h"

#include <png.h>

#include <cstring>

namespace host {
namespace {

// Refuse pictures whose pixel buffer would not fit a sane allocation.
constexpr png_uint_32 kMaxSide = 16384;

}  // namespace

bool ReadPng(const std::string& path, Image* out, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng's simplified API expects a zeroed structure with the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        if (error) *error = "cannot read PNG " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    // Only the header has been read so far, so the size is checked before the pixel buffer is
    // allocated. At the limit, 16384 x 16384 x 4 bytes is 1 GiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        if (error) *error = "PNG " + path + " has an unusable size";
        png_image_free(&image);
        return false;
    }
    // Set after the header is read, which fills in the file's own format; libpng then converts
    // grey or palette files to four bytes per pixel too.
    image.format = PNG_FORMAT_RGBA;
    Image result;
    result.Allocate(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!png_image_finish_read(&image, nullptr, result.rgba.data(), 0, nullptr)) {
        if (error) *error = "cannot decode PNG " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    *out = std::move(result);
    return true;
}

bool WritePng(const std::string& path, const Image& picture, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    // The first 0 says the data is already 8-bit, the second that rows are packed without padding,
    // so rgba must hold width x height x 4 bytes.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
        if (error) *error = "cannot write PNG " + path + ": " + image.message;
        return false;
    }
    return true;
}

}  // namespace host
