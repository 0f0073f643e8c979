// Directory entries as programs read them. The name runs on past the record, to a zero byte.
#pragma once

#include <kavro/abi/types.h>

inline constexpr size_t PATH_MAX = 4096; // with the terminator
inline constexpr size_t NAME_MAX = 255;  // without it

// Of readdir, which gives one entry a call.
struct old_dirent_record {
    ino_t d_ino;
    off_t d_offset;
    u16 d_namlen;
    char d_name[];
};

// Of getdents.
struct dirent_record {
    ino_t d_ino;
    off_t d_off;  // the position of the next entry
    u16 d_reclen; // a multiple of 4
    char d_name[];
};

static_assert(offsetof(old_dirent_record, d_name) == 10 && offsetof(dirent_record, d_name) == 10);
