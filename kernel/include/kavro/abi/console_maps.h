// Requests of the virtual consoles' terminals for their character-set tables and Unicode font maps.
#pragma once

#include <kavro/abi/types.h>

inline constexpr unsigned KD_GET_SCREEN_MAP = 0x4b40;
inline constexpr unsigned KD_PUT_SCREEN_MAP = 0x4b41;
inline constexpr unsigned KD_GET_UNIMAP = 0x4b66;
inline constexpr unsigned KD_PUT_UNIMAP = 0x4b67;
inline constexpr unsigned KD_CLEAR_UNIMAP = 0x4b68;
inline constexpr unsigned KD_GET_UNI_SCREEN_MAP = 0x4b69;
inline constexpr unsigned KD_PUT_UNI_SCREEN_MAP = 0x4b6a;

// Entries are {code point, font position}, u16 each.
struct unimap_desc {
    u16 entry_count;
    u16 padding;
    u32 entries;
};
static_assert(sizeof(unimap_desc) == 8);

// Sizes a map could be prepared for; only advice.
struct unimap_init {
    u16 advised_hash_size, advised_hash_step, advised_hash_level;
};
static_assert(sizeof(unimap_init) == 6);
