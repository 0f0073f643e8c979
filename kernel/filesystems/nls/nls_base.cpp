// The list of character-set tables, the built-in ISO 8859-1 table, and UTF-8.

#include <kavro/abi/errno.h>
#include <kavro/core/module.h>
#include <kavro/lib/string.h>
#include <kavro/nls/nls.h>

namespace {

nls_table* tables = nullptr;

struct utf8_row {
    u32 prefix_mask;
    u32 prefix;
    unsigned shift;
    u32 value_mask;
    u32 smallest;
};

constexpr utf8_row utf8_rows[] = {
    {0x80, 0x00, 0, 0x7f, 0},
    {0xe0, 0xc0, 6, 0x7ff, 0x80},
    {0xf0, 0xe0, 12, 0xffff, 0x800},
    {0xf8, 0xf0, 18, 0x1fffff, 0x10000},
    {0xfc, 0xf8, 24, 0x3ffffff, 0x200000},
    {0xfe, 0xfc, 30, 0x7fffffff, 0x4000000},
};

struct identity_tables {
    wchar16 to_unicode[256];
    u8 page0[256];
    u8 lower[256];
    u8 upper[256];
};

constexpr identity_tables make_identity()
{
    identity_tables t{};
    for (unsigned b = 0; b < 256; b++) {
        t.to_unicode[b] = static_cast<wchar16>(b);
        t.page0[b] = static_cast<u8>(b);
        t.lower[b] = static_cast<u8>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        t.upper[b] = static_cast<u8>(b >= 'a' && b <= 'z' ? b - 32 : b);
    }
    return t;
}

constinit identity_tables latin1 = make_identity();
constinit const u8* latin1_pages[256] = {latin1.page0};

nls_table nls_default = {
    .charset = "default",
    .page_uni2charset = latin1_pages,
    .charset2uni = latin1.to_unicode,
    .charset2lower = latin1.lower,
    .charset2upper = latin1.upper,
};

} // namespace

int register_nls(nls_table* table)
{
    if (!table)
        return -EINVAL;
    if (table->next)
        return -EBUSY;
    for (nls_table* t = tables; t; t = t->next)
        if (t == table)
            return -EBUSY;
    table->next = tables;
    tables = table;
    return 0;
}

int unregister_nls(nls_table* table)
{
    for (nls_table** link = &tables; *link; link = &(*link)->next) {
        if (*link == table) {
            *link = table->next;
            table->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

nls_table* load_nls(const char* name)
{
    for (nls_table* t = tables; t; t = t->next)
        if (strings_equal(t->charset, name))
            return module_try_get(t->owner) ? t : nullptr;
    return nullptr;
}

void unload_nls(nls_table* table)
{
    if (table && table->owner)
        module_put(table->owner);
}

nls_table* load_nls_default()
{
    return &nls_default;
}

int utf8_decode(u32& character, const u8* bytes, int count)
{
    if (count <= 0)
        return -1;
    u32 first = bytes[0];
    u32 value = first;
    int used = 1;
    for (const utf8_row& row : utf8_rows) {
        if ((first & row.prefix_mask) == row.prefix) {
            value &= row.value_mask;
            if (value < row.smallest)
                return -1;
            character = value;
            return used;
        }
        if (used >= count || (bytes[used] & 0xc0) != 0x80)
            return -1;
        value = value << 6 | (bytes[used] & 0x3f);
        used++;
    }
    return -1;
}

int utf8_mbtowc(wchar16* character, const u8* bytes, int count)
{
    u32 value;
    int used = utf8_decode(value, bytes, count);
    if (used > 0)
        *character = static_cast<wchar16>(value);
    return used;
}

int utf8_mbstowcs(wchar16* characters, const u8* bytes, int count)
{
    wchar16* out = characters;
    while (count > 0 && *bytes) {
        if (*bytes < 0x80) {
            *out++ = *bytes++;
            count--;
            continue;
        }
        int used = utf8_mbtowc(out, bytes, count);
        if (used == -1) {
            bytes++;
            count--;
        } else {
            out++;
            bytes += used;
            count -= used;
        }
    }
    return static_cast<int>(out - characters);
}

int utf8_wctomb(u8* bytes, wchar16 character, int count)
{
    if (!bytes)
        return 0;
    int length = 0;
    for (const utf8_row& row : utf8_rows) {
        length++;
        if (character <= row.value_mask) {
            if (length > count)
                return -1;
            unsigned shift = row.shift;
            bytes[0] = static_cast<u8>(row.prefix | (character >> shift));
            for (int i = 1; i < length; i++) {
                shift -= 6;
                bytes[i] = static_cast<u8>(0x80 | ((character >> shift) & 0x3f));
            }
            return length;
        }
    }
    return -1;
}

int utf8_wcstombs(u8* bytes, const wchar16* characters, int count)
{
    if (!bytes)
        return 0;
    u8* out = bytes;
    while (*characters && count > 0) {
        if (*characters < 0x80) {
            *out++ = static_cast<u8>(*characters++);
            count--;
            continue;
        }
        int length = utf8_wctomb(out, *characters++, count);
        if (length == -1) {
            count--;
        } else {
            out += length;
            count -= length;
        }
    }
    return static_cast<int>(out - bytes);
}

namespace {

[[gnu::used]] void nls_exported_symbols()
{
    EXPORT_SYMBOL(register_nls);
    EXPORT_SYMBOL(unregister_nls);
    EXPORT_SYMBOL(load_nls);
    EXPORT_SYMBOL(unload_nls);
    EXPORT_SYMBOL(load_nls_default);
    EXPORT_SYMBOL(utf8_mbtowc);
    EXPORT_SYMBOL(utf8_mbstowcs);
    EXPORT_SYMBOL(utf8_wctomb);
    EXPORT_SYMBOL(utf8_wcstombs);
}

} // namespace
