// Code page 437, the character set of short names on most volumes: its bytes from 0x80 up are accented
// letters, Greek letters, line drawing and symbols.
//
// Only what is irregular is written out: the characters of the upper half and the case partners there.
// The rest (ASCII below 0x80, the pages back from Unicode) is built from them when the kernel compiles.

#include <kavro/core/initcall.h>
#include <kavro/nls/nls.h>

namespace {

constexpr unsigned ascii_end = 0x80;
constexpr unsigned page_size = 256;

constexpr wchar16 upper_half[256 - ascii_end] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

struct case_pair {
    u8 capital;
    u8 small;
};

constexpr case_pair accented_pairs[] = {
    {0x80, 0x87}, {0x8e, 0x84}, {0x8f, 0x86}, {0x90, 0x82}, {0x92, 0x91},
    {0x99, 0x94}, {0x9a, 0x81}, {0xa5, 0xa4}, {0xe4, 0xe5}, {0xe8, 0xed},
};

// Letters whose other case the set lacks. The case tables hold 0 for them, where other bytes without a
// partner stand for themselves; both read the same through nls_tolower and nls_toupper.
constexpr u8 smalls_without_capital[] = {0x83, 0x85, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d,
                                         0x93, 0x95, 0x96, 0x97, 0x98, 0x9f, 0xa0, 0xa1,
                                         0xa2, 0xa3, 0xe0, 0xe3, 0xe6, 0xe7, 0xeb, 0xee};
constexpr u8 capitals_without_small[] = {0xe2, 0xe9, 0xea};

constexpr wchar16 character_of(unsigned byte)
{
    return byte < ascii_end ? static_cast<wchar16>(byte) : upper_half[byte - ascii_end];
}

// The pages of 256 characters that the set has bytes in, numbered in the order they are stored.
struct page_places {
    int of[page_size] = {};
    unsigned count = 0;
};

constexpr page_places place_pages()
{
    page_places places;
    for (int& place : places.of)
        place = -1;
    for (unsigned byte = 0; byte < 256; byte++)
        places.of[character_of(byte) >> 8] = 0;
    for (int& place : places.of)
        if (place == 0)
            place = static_cast<int>(places.count++);
    return places;
}

constexpr page_places pages_used = place_pages();

struct cp437_tables {
    wchar16 to_unicode[256];
    u8 lower[256];
    u8 upper[256];
    u8 pages[pages_used.count][page_size];
};

constexpr cp437_tables build_tables()
{
    cp437_tables tables{};
    for (unsigned byte = 0; byte < 256; byte++) {
        wchar16 character = character_of(byte);
        tables.to_unicode[byte] = character;
        tables.pages[pages_used.of[character >> 8]][character & 0xff] = static_cast<u8>(byte);
        tables.lower[byte] = tables.upper[byte] = static_cast<u8>(byte);
    }
    auto pair = [&tables](case_pair letters) {
        tables.lower[letters.capital] = letters.small;
        tables.upper[letters.small] = letters.capital;
    };
    for (u8 capital = 'A'; capital <= 'Z'; capital++)
        pair({capital, static_cast<u8>(capital - 'A' + 'a')});
    for (case_pair letters : accented_pairs)
        pair(letters);
    for (u8 small : smalls_without_capital)
        tables.upper[small] = 0;
    for (u8 capital : capitals_without_small)
        tables.lower[capital] = 0;
    return tables;
}

constexpr cp437_tables cp437 = build_tables();

struct page_index {
    const u8* page[page_size];
};

constexpr page_index index_pages()
{
    page_index index{};
    for (unsigned high = 0; high < page_size; high++)
        if (pages_used.of[high] >= 0)
            index.page[high] = cp437.pages[pages_used.of[high]];
    return index;
}

constinit const page_index cp437_pages = index_pages();

} // namespace

constinit nls_table nls_cp437 = {
    .charset = "cp437",
    .page_uni2charset = cp437_pages.page,
    .charset2uni = cp437.to_unicode,
    .charset2lower = cp437.lower,
    .charset2upper = cp437.upper,
};

BOOT_CODE void nls_cp437_init()
{
    register_nls(&nls_cp437);
}
INITCALL(nls_cp437_init);

void nls_cp437_exit()
{
    unregister_nls(&nls_cp437);
}
