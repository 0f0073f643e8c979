// The frame buffers that the second_fb test driver adds: the requests of their own that a guest sends
// through /dev/fb1, the record of the calls that reached the driver, and where /dev/fb2 lies.
#pragma once

namespace second_fb {

inline constexpr unsigned tally_request = 0x46f0; // copies the tally out to the argument
inline constexpr unsigned refuse_opens = 0x46f1;  // argument 1: the console's opens fail from now on
inline constexpr unsigned own_request = 0x46f2;   // any other request is counted and answered so
inline constexpr int own_answer = 77;

struct tally {
    unsigned opens[2]; // by user: 0 the console, 1 the device file
    unsigned releases[2];
    unsigned requests, last_request, last_argument;
    unsigned maps, last_map_offset; // in pages
    unsigned colour_maps[2];        // set_cmap calls, by kernel_space
};

// /dev/fb2 shows the first half of the panel's video memory; its registers are the page after it.
inline constexpr unsigned plain_video_length = 0x20000, plain_register_length = 0x1000;

} // namespace second_fb
