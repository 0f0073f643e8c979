// Character-set tables: how the bytes of one set map to 16-bit Unicode characters and back, with the
// case partners of each byte, and the UTF-8 conversions.
//
// Tables are registered in one list and found by name. Lookups and registration take no lock: one
// processor, and none of them sleeps.
#pragma once

#include <kavro/lib/types.h>

struct module;

using wchar16 = u16;

struct nls_table {
    const char* charset = nullptr;
    const u8* const* page_uni2charset = nullptr; // 256 pages of 256 bytes; a missing page or 0 is no byte
    const wchar16* charset2uni = nullptr;        // 256 characters
    const u8* charset2lower = nullptr;           // 0 for no partner
    const u8* charset2upper = nullptr;
    module* owner = nullptr;
    nls_table* next = nullptr;
};

// The byte for a character, 0 when the set has none.
inline u8 nls_from_unicode(const nls_table& table, wchar16 character)
{
    const u8* page = table.page_uni2charset[character >> 8];
    return page ? page[character & 0xff] : 0;
}

// A byte that has no partner stands for itself.
inline u8 nls_tolower(const nls_table& table, u8 byte)
{
    u8 lower = table.charset2lower[byte];
    return lower ? lower : byte;
}

inline u8 nls_toupper(const nls_table& table, u8 byte)
{
    u8 upper = table.charset2upper[byte];
    return upper ? upper : byte;
}

int register_nls(nls_table* table);
int unregister_nls(nls_table* table);
// Null when no table has that name, exactly, or its module is leaving.
nls_table* load_nls(const char* name);
void unload_nls(nls_table* table);
// The built-in ISO 8859-1 table, which is on no list.
nls_table* load_nls_default();

// Bytes used, or -1 for a sequence that is cut short, malformed or over-long.
int utf8_mbtowc(wchar16* character, const u8* bytes, int count);
// Characters written; bad sequences are passed over.
int utf8_mbstowcs(wchar16* characters, const u8* bytes, int count);
// Bytes written, -1 when they would not fit, 0 without output.
int utf8_wctomb(u8* bytes, wchar16 character, int count);
int utf8_wcstombs(u8* bytes, const wchar16* characters, int count);

// Like `utf8_mbtowc`, but gives the whole value, which may lie above 0xffff.
int utf8_decode(u32& character, const u8* bytes, int count);

extern nls_table nls_cp437;
