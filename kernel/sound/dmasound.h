// The DMA sound driver's state, shared by its playing engine and its device files.
//
// The interrupt handler and the writer share the play queue: the writer changes `rear`, `rear_size` and
// `count` with interrupts off, and the engine decides what to load with them off too.
#pragma once

#include <kavro/core/wait_queue.h>
#include <kavro/vfs/file.h>

struct sound_settings {
    int format; // an AFMT_* code
    int stereo; // 0 or 1
    int size;   // 8 or 16 bits
    int speed;  // Hz
};

struct sound_state {
    sound_settings hard, soft, dsp; // what the hardware runs, what the writer asked, the dsp's defaults
    int volume_left, volume_right, bass, treble;
    int min_dev; // the kind of the last opening of the dsp unit: 3 dsp, 4 audio
    bool mixer_busy;
    int mixer_modify_counter;
};

// Blocks move: free, filled by the writer (`rear`), loaded into the DMA (`active` bit 0, `front` past it),
// playing (bit 1), then free again at the next interrupt (`count` down by one).
struct sound_queue {
    int max_count = 0, block_size = 0;
    u8** buffers = nullptr;
    int max_active = 0;
    int front = 0, rear = 0, count = 0, rear_size = 0;
    volatile int active = 0;
    wait_queue action_queue, open_queue, sync_queue;
    unsigned open_flags = 0;
    bool busy = false;
    bool syncing = false;
    int low_water = 0;
};

inline constexpr int queue_loaded = 1 << 0;
inline constexpr int queue_playing = 1 << 1;
inline constexpr int dmasound_nr_buffers = 64;
inline constexpr int sound_block_size = 2048;
inline constexpr int dsp_kind = 3, audio_kind = 4;

extern sound_state sound;
extern sound_queue sq;
extern u8* sound_block_addresses[dmasound_nr_buffers]; // uncached

ssize_t dmasound_write(file& file, user_ptr<const char> data, size_t count, loff_t& position);
void dmasound_queue_setup(int count, int size, u8** buffers);
void dmasound_queue_play();
int dmasound_queue_sync();
void dmasound_queue_reset();
int dmasound_alloc_buffers();
void dmasound_free_buffers();
void dmasound_silence();
void vr41xx_sound_init();
void vr41xx_sound_silence();
int dmasound_set_speed(int hz);
int dmasound_set_stereo(int stereo);
int dmasound_set_format(int code);
bool vr41xx_sound_irq_init();
bool has_converter(int format);
