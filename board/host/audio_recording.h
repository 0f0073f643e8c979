// The speaker as a sound file on the host, for --audio and for scenarios that listen with other tools.
#pragma once

#include <board/devices/audio_unit.h>
#include <board/host/files.h>

namespace board {

// Saves what the speaker gave, from its first block to its last, as a 16-bit mono WAV file at the rate
// of the first block. Time in which the speaker was off is silence; blocks at other rates are resampled.
void save_audio(const audio_unit& speaker, const fs::path& path);

} // namespace board
