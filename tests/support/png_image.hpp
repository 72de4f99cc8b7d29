/*
 * Decodes a PNG file into tightly packed RGB bytes and matches single pixels against a colour; a
 * failed read fails the test and yields a 0 by 0 image.
 */
#ifndef FORK_PROBE_TESTS_PNG_IMAGE_HPP
#define FORK_PROBE_TESTS_PNG_IMAGE_HPP

// A screenshot read back as RGB pixels (libpng's simplified API), for the browser tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <png.h>
#include <string>
#include <vector>

namespace forkprobe {

struct Colour {
    int r, g, b;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    // Unchecked: x must be below width and y below height, neither negative. At width 600, (2, 1)
    // starts at byte 3 * (600 + 2) = 1806.
    Colour at(int x, int y) const {
        const unsigned char* p = &rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x))];
        return {p[0], p[1], p[2]};
    }

    // Each channel may differ by up to 12, inclusive: 100 matches 88 to 112.
    bool near(int x, int y, Colour c) const {
        Colour p = at(x, y);
        return std::abs(p.r - c.r) <= 12 && std::abs(p.g - c.g) <= 12 && std::abs(p.b - c.b) <= 12;
    }
};

inline Image read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image result;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return result;
    }
    // Set before the size is taken, since PNG_IMAGE_SIZE depends on the format.
    image.format = PNG_FORMAT_RGB;
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means rows without padding, which at() relies on.
    if (png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
        return result;
    }
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    return result;
}

} // namespace forkprobe

#endif
