/*
 * Writes the panel's picture through libpng's simplified interface and turns a failed write into
 * an exception.
 */
#include <board/host/screenshot.h>

#include <png.h>

namespace board {

void save_screenshot(const lcd& screen, const fs::path& path)
{
    png_image image{
        .version = PNG_IMAGE_VERSION, .width = lcd::width, .height = lcd::height, .format = PNG_FORMAT_GRAY};
    // The row stride of 0 tells libpng that the rows are packed.
    if (!png_image_write_to_file(&image, path.c_str(), false, screen.picture().data(), 0, nullptr))
        throw std::runtime_error(format("%s: %s", path.c_str(), image.message));
}

} // namespace board
