// The sound devices' character major: drivers register a unit for each minor they serve.
//
// A minor's low four bits give the kind of device and the high four the card, so units of one kind lie
// 16 minors apart. Audio (4) and kind 5 are served by the card's dsp unit (3).
#pragma once

#include <kavro/lib/types.h>

struct file_operations;

inline constexpr unsigned sound_major = 14;

// Each gives the unit's minor, or -ENOMEM, -EBUSY or -ENOENT. An index of -1 takes the first free card.
int register_sound_mixer(const file_operations& fops, int index);
int register_sound_midi(const file_operations& fops, int index);
int register_sound_dsp(const file_operations& fops, int index);
int register_sound_synth(const file_operations& fops, int index);
int register_sound_special(const file_operations& fops, int minor);

void unregister_sound_mixer(int minor);
void unregister_sound_midi(int minor);
void unregister_sound_dsp(int minor);
void unregister_sound_synth(int minor);
void unregister_sound_special(int minor);

// Start-up: the sound major, then the DMA sound driver's units on it.
void soundcore_dev_init();
void dmasound_boot_init();

// Reads a whole firmware file, of at most 128 KB, into memory from vmalloc that the caller frees. Gives
// its length, or 0 after printing why not.
size_t mod_firmware_load(const char* name, char** image);
