// The character major that drivers with a single device node share.
#pragma once

#include <kavro/lib/list.h>

struct file_operations;

inline constexpr unsigned misc_major = 10;

// Asks for any free minor, which is stored back.
inline constexpr unsigned misc_dynamic_minor = 255;

struct misc_device {
    unsigned minor = 0;
    const char* name = nullptr;
    const file_operations* fops = nullptr; // without an `open` the device cannot be opened
    list_link link = {};
};

// 0 or -EBUSY, and 0 or -EINVAL. Both may sleep.
int misc_register(misc_device& device);
int misc_deregister(misc_device& device);

// Registers the misc major, and with it the handheld's touch panel and buttons.
int misc_dev_init();
int tpanel_dev_init();
int buttons_dev_init();
