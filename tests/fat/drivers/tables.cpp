// The character-set routines and the DOS date fields, checked in the kernel where no program reaches
// them on their own.

#include "../../../kernel/filesystems/fat/fat.h"

#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/nls/nls.h>
#include <support/check.h>

namespace {

// Each decoder and encoder is tried on good input, on bad input and on a buffer one byte too
// short, since -1 has to cover both malformed and cut-off sequences.
void check_utf8()
{
    wchar16 character = 0;
    const u8 e_acute[] = {0xc3, 0xa9};
    CHECK_EQ(utf8_mbtowc(&character, e_acute, 2), 2);
    CHECK_EQ(character, 0xe9);
    // The pair c0 80 would decode to 0, which UTF-8 encodes as a single byte, so the
    // single-character decoder refuses it; the string decoder steps over both bytes and still
    // delivers the x.
    const u8 overlong_zero[] = {0xc0, 0x80, 'x', 0};
    CHECK_EQ(utf8_mbtowc(&character, overlong_zero, 2), -1);
    wchar16 decoded[8] = {};
    CHECK_EQ(utf8_mbstowcs(decoded, overlong_zero, 3), 1);
    CHECK_EQ(decoded[0], 'x');
    CHECK_EQ(utf8_mbtowc(&character, e_acute, 1), -1);

    u8 bytes[32] = {};
    CHECK_EQ(utf8_wctomb(bytes, 0x20ac, 3), 3);
    CHECK(bytes[0] == 0xe2 && bytes[1] == 0x82 && bytes[2] == 0xac);
    CHECK_EQ(utf8_wctomb(bytes, 0x20ac, 2), -1);
    CHECK_EQ(utf8_wctomb(nullptr, 0x20ac, 3), 0);
    // From 0x0800 on, a character takes three bytes. With room for 20, six fit in 18 bytes and the
    // seventh must not be written in part into the last two.
    wchar16 wide[11];
    for (int i = 0; i < 10; i++)
        wide[i] = 0x0800 + static_cast<wchar16>(i);
    wide[10] = 0;
    CHECK_EQ(utf8_wcstombs(bytes, wide, 20), 18);
}

void check_registry()
{
    CHECK_EQ(register_nls(&nls_cp437), -EBUSY);
    CHECK_EQ(register_nls(nullptr), -EINVAL);
    // Names match by exact case, so the capitals find nothing although cp437 is registered.
    CHECK(load_nls("CP437") == nullptr);
    CHECK(load_nls("iso8859-1") == nullptr);
    nls_table* found = load_nls("cp437");
    CHECK(found == &nls_cp437);
    unload_nls(found);
    nls_table* fallback = load_nls_default();
    CHECK(strings_equal(fallback->charset, "default"));
    CHECK_EQ(nls_from_unicode(*fallback, 0xe9), 0xe9);
    // 0 means that the set has no such character.
    CHECK_EQ(nls_from_unicode(*fallback, 0x20ac), 0);
    CHECK_EQ(nls_from_unicode(nls_cp437, 0x2592), 0xb1);
    CHECK_EQ(nls_toupper(nls_cp437, 0x82), 0x90);
    // A raw case table holds 0 where the set has no counterpart: cp437 has a small a with
    // circumflex at 0x83 but no capital.
    CHECK_EQ(nls_cp437.charset2upper[0x83], 0);
    CHECK_EQ(nls_tolower(nls_cp437, 0x9a), 0x81);
    CHECK_EQ(nls_cp437.charset2lower[0xe2], 0);
}

void check_dates()
{
    // 1984-02-29 12:00:00, with no time zone set.
    CHECK_EQ(fat_date_dos2unix(0x6000, 0x085d), 446904000);
    // The date packs as 4 << 9 | 2 << 5 | 29 = 0x085d, and noon as 12 << 11 = 0x6000.
    u16 time, date;
    fat_date_unix2dos(446904000, time, date);
    CHECK_EQ(time, 0x6000);
    CHECK_EQ(date, 0x085d);
    fat_date_unix2dos(446904000 + 86400, time, date); // 1 March
    CHECK_EQ(date, 0x0861);
    // DOS years start at 1980, so 1970 is raised to 1 January 1980, which is 0 << 9 | 1 << 5 | 1 =
    // 0x0021.
    fat_date_unix2dos(0, time, date);
    CHECK_EQ(date, 0x0021);
    CHECK_EQ(time, 0);
    // Month 0 reads as January.
    CHECK_EQ(fat_date_dos2unix(0, 0x0001), fat_date_dos2unix(0, 0x0021));
    CHECK_EQ(fat_checksum(reinterpret_cast<const u8*>("README  TXT")), 0x73);
}

// Since this claims no volume, a format that cvf_detect returns can only have been picked by its
// name.
int never_detects(superblock&)
{
    return 0;
}

constinit const cvf_format formats[4] = {
    {.version_id = 1, .version_text = "first", .detect = never_detects},
    {.version_id = 2, .version_text = "second", .detect = never_detects},
    {.version_id = 3, .version_text = "third", .detect = never_detects},
    {.version_id = 1, .version_text = "again", .detect = never_detects},
};

void check_format_table()
{
    CHECK_EQ(register_cvf_format(&formats[0]), 0);
    CHECK_EQ(register_cvf_format(&formats[3]), -1); // the same version
    CHECK_EQ(register_cvf_format(&formats[1]), 0);
    CHECK_EQ(register_cvf_format(&formats[2]), 0);
    CHECK_EQ(register_cvf_format(&formats[3]), -1); // no room, whatever the version
    static superblock sb;                           // none of the formats looks at it
    CHECK_EQ(cvf_detect(sb, "autoload"), -1);
    CHECK_EQ(cvf_detect(sb, "fourth"), -1);
    // The result is the place in the table, not the version: "second" has version 2 and was
    // registered second, at index 1.
    CHECK_EQ(cvf_detect(sb, "second"), 1);
    dec_cvf_format_use_count_by_version(2);
    dec_cvf_format_use_count_by_version(7);
    // The fourth format never got in, so only the first three are taken out, which leaves the
    // table empty again.
    for (const cvf_format& format : span(formats, 3))
        CHECK_EQ(unregister_cvf_format(&format), 0);
    CHECK_EQ(unregister_cvf_format(&formats[0]), -1);
}

BOOT_CODE void check_tables()
{
    check_format_table();
    check_utf8();
    check_registry();
    check_dates();
    checks_done();
}
INITCALL(check_tables);

} // namespace
