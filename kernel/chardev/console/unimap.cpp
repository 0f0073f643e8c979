// Unicode font maps: per console, which glyph of the loaded font shows each code point. Consoles with
// equal maps share one record, counted by reference; a console that changes a shared map gets its own
// copy first.

#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/console/unimap.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

namespace {

constexpr u16 no_glyph = 0xffff;

// Further code points that a glyph of the built-in font can stand for.
struct extra_pair {
    u8 glyph;
    u16 code;
};
constexpr extra_pair font_extras[] = {
    {0x04, 0x25c6}, {0x10, 0x25ba}, {0x11, 0x25c4}, {0x22, 0x00a8}, {0x2c, 0x00b8}, {0x2d, 0x00ad},
    {0x41, 0x00c0}, {0x41, 0x00c1}, {0x41, 0x00c2}, {0x41, 0x00c3}, {0x43, 0x00a9}, {0x45, 0x00c8},
    {0x45, 0x00ca}, {0x45, 0x00cb}, {0x49, 0x00cc}, {0x49, 0x00cd}, {0x49, 0x00ce}, {0x49, 0x00cf},
    {0x4b, 0x212a}, {0x4f, 0x00d2}, {0x4f, 0x00d3}, {0x4f, 0x00d4}, {0x4f, 0x00d5}, {0x52, 0x00ae},
    {0x55, 0x00d9}, {0x55, 0x00da}, {0x55, 0x00db}, {0x59, 0x00dd}, {0x5f, 0xf804}, {0x61, 0x00e3},
    {0x6f, 0x00f5}, {0x78, 0x00d7}, {0x79, 0x00fd}, {0x7c, 0x00a5}, {0x8f, 0x212b}, {0xe1, 0x03b2},
    {0xe6, 0x03bc}, {0xe8, 0x00d8}, {0xea, 0x2126}, {0xed, 0x00f8}, {0xfe, 0xfffd},
};

uni_map* default_uni_map;

uni_map*& map_slot(unsigned n)
{
    return *vc_of(n).unimap_loc;
}

int con_insert_unipair(uni_map& map, unsigned code, unsigned glyph)
{
    u16**& rows = map.pages[code >> 11];
    if (!rows) {
        rows = static_cast<u16**>(kmalloc_zeroed(32 * sizeof(u16*), MEM_KERNEL));
        if (!rows)
            return -ENOMEM;
    }
    u16*& page = rows[(code >> 6) & 31];
    if (!page) {
        page = static_cast<u16*>(kmalloc(64 * sizeof(u16), MEM_KERNEL));
        if (!page)
            return -ENOMEM;
        for (unsigned i = 0; i < 64; i++)
            page[i] = no_glyph;
    }
    page[code & 63] = u16(glyph);
    map.sum += (glyph << 20) + code;
    return 0;
}

// Frees the pages and inverse tables; the record itself stays.
void con_release_unimap(uni_map& map)
{
    if (default_uni_map == &map)
        default_uni_map = nullptr;
    for (u16**& rows : map.pages) {
        if (!rows)
            continue;
        for (unsigned i = 0; i < 32; i++)
            kfree(rows[i]);
        kfree(rows);
        rows = nullptr;
    }
    for (u8*& inverse : map.inverse) {
        kfree(inverse);
        inverse = nullptr;
    }
}

void drop_reference(uni_map* map)
{
    if (map && --map->refcount == 0) {
        con_release_unimap(*map);
        kfree(map);
    }
}

void set_inverse_translation(vc_state& vc, uni_map& map, unsigned table)
{
    if (!map.inverse[table]) {
        map.inverse[table] = static_cast<u8*>(kmalloc(512, MEM_KERNEL));
        if (!map.inverse[table])
            return;
    }
    u8* inverse = map.inverse[table];
    memset(inverse, 0, 512);
    const u16* bytes = set_translate(table);
    for (unsigned j = 0; j < 256; j++) {
        int glyph = conv_uni_to_pc(vc, bytes[j]);
        if (glyph >= 0 && glyph < 512 && inverse[glyph] < 32)
            inverse[glyph] = u8(j);
    }
}

void set_all_inverses(vc_state& vc, uni_map& map)
{
    for (unsigned t = 0; t < 4; t++)
        set_inverse_translation(vc, map, t);
}

bool same_pages(const uni_map& a, const uni_map& b)
{
    for (unsigned i = 0; i < 32; i++) {
        if (!a.pages[i] != !b.pages[i])
            return false;
        if (!a.pages[i])
            continue;
        for (unsigned j = 0; j < 32; j++) {
            const u16* p = a.pages[i][j];
            const u16* q = b.pages[i][j];
            if (!p != !q)
                return false;
            if (p && memcmp(p, q, 64 * sizeof(u16)) != 0)
                return false;
        }
    }
    return true;
}

// Merges the console's map into an equal one of another console; true when it found one.
bool con_unify_unimap(unsigned n, uni_map& map)
{
    for (unsigned i = 0; i < max_consoles; i++) {
        if (!vc_is_allocated(int(i)))
            continue;
        uni_map* other = map_slot(i);
        if (!other || other == &map || other->sum != map.sum || !same_pages(*other, map))
            continue;
        other->refcount++;
        map_slot(n) = other;
        drop_reference(&map);
        return true;
    }
    return false;
}

// The table in use is the one the console's translation points at.
unsigned inverse_table_in_use(const vc_state& vc)
{
    for (unsigned t = 0; t < 4; t++)
        if (vc.translate == set_translate(t))
            return t;
    return 0;
}

} // namespace

int conv_uni_to_pc(vc_state& vc, long code)
{
    if (code > 0xffff)
        code = unicode_replacement;
    else if (code < 0x20 || code > unicode_replacement)
        return glyph_not_printable;
    if ((code >= 0x200a && code <= 0x200f) || code == 0xfeff)
        return glyph_zero_width;
    if ((code & ~long{glyphs_512_mask}) == unicode_direct_to_font)
        return int(code & glyphs_512_mask);
    const uni_map* map = vc.unimap_loc ? *vc.unimap_loc : nullptr;
    if (!map)
        return glyph_no_map;
    u16** rows = map->pages[code >> 11];
    if (!rows)
        return glyph_not_in_map;
    const u16* page = rows[(code >> 6) & 31];
    if (!page || page[code & 63] >= 512)
        return glyph_not_in_map;
    return page[code & 63];
}

u8 inverse_translate(const vc_state& vc, unsigned glyph)
{
    if (glyph >= 512)
        return 0;
    const uni_map* map = vc.unimap_loc ? *vc.unimap_loc : nullptr;
    const u8* inverse = map ? map->inverse[inverse_table_in_use(vc)] : nullptr;
    return inverse ? inverse[glyph] : u8(glyph);
}

void con_free_unimap(unsigned n)
{
    uni_map*& slot = map_slot(n);
    uni_map* map = slot;
    slot = nullptr;
    drop_reference(map);
}

int con_clear_unimap(unsigned n)
{
    uni_map*& slot = map_slot(n);
    uni_map* map = slot;
    if (map && map->read_only)
        return -EIO;
    if (!map || map->refcount > 1) {
        auto* fresh = static_cast<uni_map*>(kmalloc_zeroed(sizeof(uni_map), MEM_KERNEL));
        if (!fresh)
            return -ENOMEM;
        fresh->refcount = 1;
        if (map)
            map->refcount--;
        slot = fresh;
        return 0;
    }
    con_release_unimap(*map);
    map->sum = 0;
    return 0;
}

int con_set_unimap(unsigned n, unsigned count, user_ptr<const unipair> pairs)
{
    if (!map_slot(n)) {
        if (int error = con_clear_unimap(n))
            return error;
    }
    uni_map* map = map_slot(n);
    if (map->read_only)
        return -EIO;
    if (!count)
        return 0;
    if (map->refcount > 1) {
        uni_map* old = map;
        if (int error = con_clear_unimap(n))
            return error;
        map = map_slot(n);
        for (unsigned i = 0; i < 32; i++) {
            if (!old->pages[i])
                continue;
            for (unsigned j = 0; j < 32; j++) {
                const u16* page = old->pages[i][j];
                if (!page)
                    continue;
                for (unsigned k = 0; k < 64; k++) {
                    if (page[k] == no_glyph)
                        continue;
                    if (int error = con_insert_unipair(*map, i * 2048 + j * 64 + k, page[k])) {
                        old->refcount++;
                        map_slot(n) = old;
                        drop_reference(map);
                        return error;
                    }
                }
            }
        }
    } else if (map == default_uni_map) {
        default_uni_map = nullptr;
    }
    int result = 0;
    for (unsigned i = 0; i < count; i++) {
        unipair pair;
        if (copy_from_user(&pair, pairs + i, sizeof pair)) {
            result = -EFAULT;
            break;
        }
        if (int error = con_insert_unipair(*map, pair.unicode, pair.fontpos))
            result = error;
    }
    if (!con_unify_unimap(n, *map))
        set_all_inverses(vc_of(n), *map);
    return result;
}

int con_get_unimap(unsigned n, unsigned room, user_ptr<u16> count_out, user_ptr<unipair> pairs)
{
    const uni_map* map = map_slot(n);
    unsigned total = 0;
    if (map) {
        for (unsigned i = 0; i < 32; i++) {
            if (!map->pages[i])
                continue;
            for (unsigned j = 0; j < 32; j++) {
                const u16* page = map->pages[i][j];
                if (!page)
                    continue;
                for (unsigned k = 0; k < 64; k++) {
                    if (page[k] >= 512)
                        continue;
                    if (total < room) {
                        unipair pair = {u16(i * 2048 + j * 64 + k), page[k]};
                        if (copy_to_user(pairs + total, &pair, sizeof pair))
                            return -EFAULT;
                    }
                    total++;
                }
            }
        }
    }
    u16 stored = u16(total);
    if (copy_to_user(count_out, &stored, sizeof stored))
        return -EFAULT;
    return total > room ? -ENOMEM : 0;
}

void con_set_default_unimap(unsigned n)
{
    uni_map*& slot = map_slot(n);
    if (default_uni_map) {
        if (slot == default_uni_map)
            return;
        default_uni_map->refcount++;
        uni_map* previous = slot;
        slot = default_uni_map;
        drop_reference(previous);
        return;
    }
    if (con_clear_unimap(n))
        return;
    uni_map* map = slot;
    for (unsigned glyph = 0; glyph < 256; glyph++) {
        con_insert_unipair(*map, set_translate(2)[glyph], glyph);
        for (const extra_pair& extra : font_extras)
            if (extra.glyph == glyph)
                con_insert_unipair(*map, extra.code, glyph);
    }
    if (con_unify_unimap(n, *map)) {
        default_uni_map = map_slot(n);
        return;
    }
    set_all_inverses(vc_of(n), *map);
    default_uni_map = map;
}

void con_protect_unimap(unsigned n, bool read_only)
{
    if (uni_map* map = map_slot(n))
        map->read_only = read_only;
}

int con_copy_unimap(unsigned to, unsigned from)
{
    if (!vc_is_allocated(int(from)) || !map_slot(from))
        return -EINVAL;
    uni_map* map = map_slot(from);
    if (map_slot(to) == map)
        return 0;
    con_free_unimap(to);
    map->refcount++;
    map_slot(to) = map;
    return 0;
}

// Consoles made before the allocator was up get their maps now.
void console_unimap_init()
{
    for (unsigned n = 0; n < max_consoles; n++)
        if (vc_is_allocated(int(n)) && !map_slot(n))
            con_set_default_unimap(n);
}

void con_rebuild_inverse(unsigned n, unsigned table)
{
    if (uni_map* map = map_slot(n))
        set_inverse_translation(vc_of(n), *map, table & 3);
}
