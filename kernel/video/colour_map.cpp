// Colour maps of the frame buffers: the default palettes, maps that drivers keep, and the moves between
// a program's map and a driver's colour registers.
//
// A program's start and length are its own: only the entries that really overlap are touched.

#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/video/fb.h>

namespace {

// Holds the default palettes and moves colour entries between kernel maps, a program's arrays and
// a driver's registers. Copies between two maps go through fb_cmap_overlap, which turns two ranges
// of colour numbers into array indexes and a count. Moves to and from registers go entry by entry
// through the driver's reader or writer and end at the first register it refuses. fb_alloc_cmap
// builds on the copy to start a map from a default palette, so fb_invert_cmaps affects maps filled
// after it, not those filled before.
u16 red2[] = {0x0000, 0xaaaa};
u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 red8[] = {0, 0, 0, 0, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0, 0, 0xaaaa, 0xaaaa, 0, 0, 0x5555, 0xaaaa};
u16 blue8[] = {0, 0xaaaa, 0, 0xaaaa, 0, 0xaaaa, 0, 0xaaaa};
u16 red16[] = {0,      0,      0,      0,      0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0,      0,      0xaaaa, 0xaaaa, 0,      0,      0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0,      0xaaaa, 0,      0xaaaa, 0,      0xaaaa, 0,      0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

// The last pointer is null in all four palettes: they have no transparency, so fb_copy_cmap leaves
// that array of the target as it is.
constinit const fb_cmap default_2 = {0, 2, red2, red2, red2, nullptr};
constinit const fb_cmap default_4 = {0, 4, red4, red4, red4, nullptr};
constinit const fb_cmap default_8 = {0, 8, red8, green8, blue8, nullptr};
constinit const fb_cmap default_16 = {0, 16, red16, green16, blue16, nullptr};

} // namespace

// Picks the smallest palette that covers the length: 3 gives the one of 4 colours. Above 16 the
// largest is used, and it covers just the first 16 entries.
const fb_cmap& fb_default_cmap(u32 len)
{
    return len <= 2 ? default_2 : len <= 4 ? default_4 : len <= 8 ? default_8 : default_16;
}

// The palettes of 2 and 4 colours share one array for all three primaries, so each array is
// complemented once.
void fb_invert_cmaps()
{
    // Turns 0xaaaa into 0x5555 and 0x0000 into 0xffff. A second run restores the palettes.
    auto invert = [](u16* entries, unsigned count) {
        for (unsigned i = 0; i < count; i++)
            entries[i] = u16(~entries[i]);
    };
    u16* const eights[] = {red8, green8, blue8};
    u16* const sixteens[] = {red16, green16, blue16};
    invert(red2, 2);
    invert(red4, 4);
    for (u16* entries : eights)
        invert(entries, 8);
    for (u16* entries : sixteens)
        invert(entries, 16);
}

// Releases the arrays of a map whose pointers are null or came from the allocator. The pointers
// and the length are cleared, so the map can be freed again or passed to fb_alloc_cmap.
void fb_free_cmap(fb_cmap& map)
{
    u16** arrays[] = {&map.red, &map.green, &map.blue, &map.transp};
    for (u16** array : arrays) {
        kfree(*array);
        *array = nullptr;
    }
    map.len = 0;
}

int fb_alloc_cmap(fb_cmap& map, u32 len, bool transparency)
{
    // A map that already has this length keeps its arrays, and `transparency` is not looked at; it
    // is just filled with the defaults again.
    if (map.len != len) {
        fb_free_cmap(map);
        if (!len)
            return 0;
        // A length whose byte count does not fit is refused before anything new is allocated. The
        // old arrays are gone by then.
        size_t bytes;
        if (!checked_multiply(size_t(len), sizeof(u16), bytes))
            return -1;
        // Zeroed, so that entries the default palette does not reach hand out nothing stale.
        u16** arrays[] = {&map.red, &map.green, &map.blue};
        for (u16** array : arrays) {
            *array = static_cast<u16*>(kmalloc_zeroed(bytes, MEM_KERNEL));
            // On failure the length is still 0 and the arrays obtained so far stay in the map,
            // where fb_free_cmap can release them.
            if (!*array)
                return -1;
        }
        if (transparency) {
            map.transp = static_cast<u16*>(kmalloc_zeroed(bytes, MEM_KERNEL));
            if (!map.transp)
                return -1;
        }
    }
    // Start and length must be set before the copy, which works out from them what overlaps. For a
    // new map of 256 entries the first 16 get colours and the rest stay 0.
    map.start = 0;
    map.len = len;
    fb_copy_cmap(fb_default_cmap(len), map);
    return 0;
}

cmap_overlap fb_cmap_overlap(u32 from_start, u32 from_len, u32 to_start, u32 to_len)
{
    // In 64 bits no start plus length can wrap.
    u64 from_end = u64(from_start) + from_len, to_end = u64(to_start) + to_len;
    // Ranges 0 to 15 and 8 to 23 give first = 8 and last = 16, so the result is from_index 8,
    // to_index 0 and count 8.
    u64 first = max(u64(from_start), u64(to_start)), last = min(from_end, to_end);
    // Ranges that are apart, or empty, give a count of 0, and the copies that follow move no
    // bytes.
    if (first >= last)
        return {0, 0, 0};
    return {u32(first - from_start), u32(first - to_start), u32(last - first)};
}

void fb_copy_cmap(const fb_cmap& from, fb_cmap& to)
{
    cmap_overlap part = fb_cmap_overlap(from.start, from.len, to.start, to.len);
    size_t bytes = part.count * sizeof(u16);
    memcpy(to.red + part.to_index, from.red + part.from_index, bytes);
    memcpy(to.green + part.to_index, from.green + part.from_index, bytes);
    memcpy(to.blue + part.to_index, from.blue + part.from_index, bytes);
    // Transparency is copied when both maps have it; otherwise the target keeps what it had.
    if (from.transp && to.transp)
        memcpy(to.transp + part.to_index, from.transp + part.from_index, bytes);
}

int fb_copy_cmap_to_user(const fb_cmap& from, const fb_cmap_record& to)
{
    cmap_overlap part = fb_cmap_overlap(from.start, from.len, to.start, to.len);
    // The program's arrays are given as plain numbers, so the offset into them is counted in
    // bytes; the kernel arrays are pointers and are indexed by entry.
    size_t bytes = part.count * sizeof(u16), at = part.to_index * sizeof(u16);
    const u16* arrays[] = {from.red, from.green, from.blue, from.transp};
    const u32 targets[] = {to.red, to.green, to.blue, to.transp};
    for (unsigned i = 0; i < 4; i++) {
        // An array missing on either side is skipped without an error, so a program can ask for
        // some of the components. After a fault, arrays copied earlier remain written.
        if (!arrays[i] || !targets[i])
            continue;
        if (copy_to_user(user_ptr<void>(targets[i] + at), arrays[i] + part.from_index, bytes))
            return -EFAULT;
    }
    return 0;
}

int fb_copy_cmap_from_user(const fb_cmap_record& from, fb_cmap& to)
{
    cmap_overlap part = fb_cmap_overlap(from.start, from.len, to.start, to.len);
    // Sized by the overlap, not by the program's length, so the buffer cannot exceed what the
    // kernel map has room for. The extra byte keeps the size above zero when nothing overlaps.
    size_t bytes = part.count * sizeof(u16), at = part.from_index * sizeof(u16);
    // Read whole before anything changes: a fault leaves the map as it was.
    u16* staged = static_cast<u16*>(kmalloc(4 * bytes + 1, MEM_KERNEL));
    if (!staged)
        return -ENOMEM;
    const u32 sources[] = {from.red, from.green, from.blue, from.transp};
    u16* arrays[] = {to.red, to.green, to.blue, to.transp};
    // The error ends the first loop and keeps the second from starting, so both outcomes reach the
    // single kfree below.
    int error = 0;
    for (unsigned i = 0; i < 4 && !error; i++)
        if (arrays[i] && sources[i] &&
            copy_from_user(staged + i * part.count, user_ptr<const void>(sources[i] + at), bytes))
            error = -EFAULT;
    // Uses the same test as the reading loop, so a part of the buffer that was not filled is not
    // copied into the map.
    for (unsigned i = 0; i < 4 && !error; i++)
        if (arrays[i] && sources[i])
            memcpy(arrays[i] + part.to_index, staged + i * part.count, bytes);
    kfree(staged);
    return error;
}

int fb_get_cmap(fb_cmap& map, colour_reader read)
{
    for (u32 i = 0; i < map.len; i++) {
        unsigned red, green, blue, transp;
        // The register number is start + i, but the arrays are indexed from 0. A refusal by the
        // driver is not an error: later entries keep their old values and the result is 0.
        if (read(map.start + i, red, green, blue, transp))
            break;
        map.red[i] = u16(red);
        map.green[i] = u16(green);
        map.blue[i] = u16(blue);
        if (map.transp)
            map.transp[i] = u16(transp);
    }
    return 0;
}

int fb_set_cmap(const fb_cmap& map, colour_writer write)
{
    // A map without transparency passes 0 for it. As in fb_get_cmap, a refused register ends the
    // loop and the result is still 0.
    for (u32 i = 0; i < map.len; i++)
        if (write(map.start + i, map.red[i], map.green[i], map.blue[i], map.transp ? map.transp[i] : 0))
            break;
    return 0;
}

int fb_set_cmap_user(const fb_cmap_record& map, colour_writer write)
{
    // The start is unsigned in the record; a value with the top bit set, such as 0xffffffff, is
    // taken as negative and refused.
    if (s32(map.start) < 0)
        return -EINVAL;
    for (u32 i = 0; i < map.len; i++) {
        u16 red, green, blue, transp = 0;
        // All components of an entry are fetched before the driver is called, so a fault does not
        // leave one register half set. Unlike fb_copy_cmap_from_user, registers written before the
        // fault keep their new colours.
        if (get_user(red, user_ptr<const u16>(map.red) + i) ||
            get_user(green, user_ptr<const u16>(map.green) + i) ||
            get_user(blue, user_ptr<const u16>(map.blue) + i) ||
            (map.transp && get_user(transp, user_ptr<const u16>(map.transp) + i)))
            return -EFAULT;
        if (write(map.start + i, red, green, blue, transp))
            break;
    }
    return 0;
}

int fb_get_cmap_user(const fb_cmap_record& map, colour_reader read)
{
    if (s32(map.start) < 0)
        return -EINVAL;
    for (u32 i = 0; i < map.len; i++) {
        unsigned red, green, blue, transp;
        if (read(map.start + i, red, green, blue, transp))
            break;
        // Values are cut to 16 bits on their way out. Transparency is optional, while the three
        // colour arrays are written without a test for 0; entries stored before a fault stay.
        if (put_user(u16(red), user_ptr<u16>(map.red) + i) ||
            put_user(u16(green), user_ptr<u16>(map.green) + i) ||
            put_user(u16(blue), user_ptr<u16>(map.blue) + i) ||
            (map.transp && put_user(u16(transp), user_ptr<u16>(map.transp) + i)))
            return -EFAULT;
    }
    return 0;
}
