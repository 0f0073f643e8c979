// What the handheld's buttons and touch panel give a reading program.
#pragma once

#include <kavro/abi/types.h>

// A button event is one u16: the button's key code, or 0 for the power switch, and two flags.
inline constexpr u16 button_was_down = 0x8000; // the state before the change: clear on a press
inline constexpr u16 button_events_lost = 0x4000;
inline constexpr u16 button_key_code = 0x3fff;
inline constexpr u16 button_power_switch = button_was_down; // the whole code of a power-switch press

// A touch record: six u16. The first tells what it is; a pen record has no coordinates.
struct touch_record {
    u16 what;
    u16 buffer1;
    u16 buffer0;
    u16 buffer3;
    u16 buffer2;
    u16 analog;
};
static_assert(sizeof(touch_record) == 12);

inline constexpr u16 touch_sample = 0x8000;
inline constexpr u16 touch_down_or_sample = 0x4000; // with `touch_sample` clear: the pen went down
inline constexpr u16 touch_records_lost = 0x2000;
inline constexpr u16 touch_scan_restarted = 0x1000;
inline constexpr u16 touch_lost_samples = 0x00ff;

// Both times in microseconds, kept in steps of 30.
struct touch_timing {
    u32 interval;
    u32 stable_time;
};

inline constexpr unsigned TPANEL_GET_TIMING = 0x4008b000;
inline constexpr unsigned TPANEL_SET_TIMING = 0x8008b001;
