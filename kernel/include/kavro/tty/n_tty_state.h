// What the standard line discipline keeps in a terminal's record. Nobody else looks inside.
#pragma once

#include <kavro/core/semaphore.h>
#include <kavro/lib/bitmap.h>

struct n_tty_state {
    static constexpr size_t buffer_size = 4096;

    // Positions only count up, and are taken modulo the size: tail <= line_start <= head in canonical mode.
    u8* read_buf = nullptr;
    u32 read_head = 0;
    u32 read_tail = 0;
    u32 line_start = 0; // of the line being edited
    u32 line_count = 0; // complete lines
    bitmap<buffer_size> line_ends = {};
    u32 reset_count = 0; // tells a reader who slept in a copy that the positions have been set anew

    bool open = false;
    u32 close_count = 0; // tells a reader or writer who slept that the discipline was closed meanwhile
    unsigned users = 0;  // readers and writers inside; after a close the last one frees the buffer
    semaphore read_sem = {};
    size_t wake_threshold = 1; // characters for which a non-canonical reader is woken

    bool canonical = false;
    bool raw = false;      // no character needs processing
    bool real_raw = false; // nor any line error
    bitmap<256> special_chars = {};
    bool literal_next = false;
    bool erasing = false; // the backslash that opens a printed erasure has been echoed

    unsigned column = 0;
    unsigned line_column = 0; // where the line being edited began

    u32 overrun_time = 0;
    int overrun_count = 0;

    size_t read_count() const { return read_head - read_tail; }
    u8& at(u32 position) const { return read_buf[position % buffer_size]; }
};
