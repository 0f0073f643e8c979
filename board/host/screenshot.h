// The screen as a picture file on the host, for --screenshot.
#pragma once

#include <board/devices/lcd.h>
#include <board/host/files.h>

namespace board {

// Saves what the panel shows as a grey PNG file.
void save_screenshot(const lcd& screen, const fs::path& path);

} // namespace board
