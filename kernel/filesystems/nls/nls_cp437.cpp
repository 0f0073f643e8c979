// Code page 437, the character set of short names on most volumes: its bytes from 0x80 up are accented
// letters, Greek letters, line drawing and symbols.
//
// Only what is irregular is written out: the characters of the upper half, which the console shares, and
// the case partners there. The rest (ASCII below 0x80, the pages back from Unicode) is built from them
// when the kernel compiles.

#include <kavro/core/initcall.h>
#include <kavro/nls/cp437.h>
#include <kavro/nls/nls.h>

namespace {

constexpr unsigned ascii_end = 0x80;
constexpr unsigned page_size = 256;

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
    return byte < ascii_end ? static_cast<wchar16>(byte) : cp437_upper_half[byte - ascii_end];
}

// The pages of 256 characters that the set has bytes in, numbered in the order they are stored; -1 for
// the others.
struct page_places {
    int of[page_size] = {};
    unsigned count = 0;
};

constexpr page_places place_pages()
{
    bool used[page_size] = {};
    for (unsigned byte = 0; byte < 256; byte++)
        used[character_of(byte) >> 8] = true;
    page_places places;
    for (unsigned high = 0; high < page_size; high++)
        places.of[high] = used[high] ? static_cast<int>(places.count++) : -1;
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
