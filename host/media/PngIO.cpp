// PNG reading and writing through libpng: its simplified API (8-bit straight RGBA), and its
// full API where the compression must be chosen.
#include "host/media/Image.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host {
namespace {

// Refuse pictures whose pixel buffer would not fit a sane allocation.
constexpr png_uint_32 kMaxSide = 16384;

// libpng requires that an error handler does not return. The error pointer is the string that
// WriteCompactRows passed when it created the struct, and it lives in WritePngCompact, so the
// message survives the jump.
void CompactWriteError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error) *error = message ? message : "libpng error";
    // Lands in the setjmp branch of WriteCompactRows, which frees the structs and returns false.
    png_longjmp(png, 1);
}

// An empty handler replaces libpng's default one, which prints warnings to stderr.
void CompactWriteWarning(png_structp, png_const_charp) {}

// The libpng part of WritePngCompact: no object with a destructor lives between its setjmp
// and a longjmp out of libpng, so the jump skips nothing. False with libpng's message.
bool WriteCompactRows(std::FILE* file, png_uint_32 width, png_uint_32 height, bool rgb, png_bytep* rows,
                      std::string* message) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, CompactWriteError, CompactWriteWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 when first called and 1 when CompactWriteError jumps back, so a null info
    // and any later libpng failure share this cleanup. Neither png nor info is assigned between
    // the setjmp and a jump, so both still hold valid values here.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 9);
    // With every filter allowed, libpng chooses one per row, which costs time and usually makes
    // the deflated data smaller.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, width, height, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Reads the header first, so the size is checked before any pixel memory is allocated. The picture
// is decoded into a local Image, and *out changes only on success.
bool ReadPng(const std::string& path, Image* out, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        if (error) *error = "cannot read PNG " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    // With both sides at the limit of 16384, four bytes per pixel come to 1 GiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        if (error) *error = "PNG " + path + " has an unusable size";
        png_image_free(&image);
        return false;
    }
    // Set between the two read calls, this makes libpng convert whatever the file holds, such as
    // palette, grey or 16-bit, to RGBA bytes. Pixels without alpha get 255.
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
    // The first 0 means no conversion to 8 bits, the second a row stride of exactly width pixels,
    // so picture.rgba must be tightly packed.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
        if (error) *error = "cannot write PNG " + path + ": " + image.message;
        return false;
    }
    return true;
}

bool WritePngCompact(const std::string& path, const Image& picture, std::string* error) {
    bool opaque = true;
    // Byte 3 is the first pixel's alpha. The scan stops at the first value below 255, and one such
    // pixel keeps all four channels.
    for (size_t i = 3; i < picture.rgba.size() && opaque; i += 4) opaque = picture.rgba[i] == 255;
    const int channels = opaque ? 3 : 4;
    // Opaque 1920 x 1080 takes 6220800 bytes instead of 8294400. The cast comes first so that the
    // product is computed in size_t, not int.
    std::vector<png_byte> bytes(static_cast<size_t>(picture.width) * picture.height * channels);
    std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) {
        png_bytep row = bytes.data() + static_cast<size_t>(y) * picture.width * channels;
        rows[static_cast<size_t>(y)] = row;
        for (int x = 0; x < picture.width; ++x)
            std::memcpy(row + static_cast<size_t>(x) * channels, picture.Pixel(x, y), static_cast<size_t>(channels));
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        if (error) *error = "cannot write PNG " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string message;
    const bool written = WriteCompactRows(file, static_cast<png_uint_32>(picture.width),
                                          static_cast<png_uint_32>(picture.height), opaque, rows.data(), &message);
    // fclose flushes what stdio still buffers, so a full disk may show up only here. It runs after
    // a failed write too, before the file is removed.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        if (error)
            *error = "cannot write PNG " + path + ": " + (written ? std::string("the file did not close") : message);
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace host
