// The user translation table and the requests that load and read the tables and Unicode maps.

#include <asm/uaccess.h>
#include <kavro/abi/console_maps.h>
#include <kavro/abi/errno.h>
#include <kavro/console/unimap.h>
#include <kavro/tty/tty.h>

// Loads and reads table 3, the 256-entry user translation table, in a byte form and a 16-bit form,
// and passes Unicode map requests on for the foreground console. A load copies the caller's array
// to the stack, writes the table and then has the inverses in the consoles' maps rebuilt, since
// they depend on the table. vt_map_ioctl picks the handler and turns away changes that are not
// permitted.
u16* translation_table(unsigned table);

namespace {

// Rebuilds the user table's inverse in each map in use, once a map.
void update_user_maps()
{
    const uni_map* previous = nullptr;
    for (unsigned n = 0; n < max_consoles; n++) {
        if (!vc_is_allocated(int(n)))
            continue;
        uni_map* map = *vc_of(n).unimap_loc;
        // Neighbouring consoles that share a map cost one rebuild, because the map is compared
        // with that of the allocated console before it. Maps A, A, B are rebuilt for the first and
        // the third console.
        if (map && map != previous)
            con_rebuild_inverse(n, 3);
        previous = map;
    }
}

} // namespace

int con_set_trans_old(user_ptr<const u8> from)
{
    u8 bytes[256];
    // The copy goes to the stack first, so a faulting address leaves the table as it was.
    if (copy_from_user(bytes, from, sizeof bytes))
        return -EFAULT;
    u16* table = translation_table(3);
    for (unsigned i = 0; i < 256; i++)
        table[i] = u16(unicode_direct_to_font | bytes[i]);
    update_user_maps();
    return 0;
}

int con_get_trans_old(user_ptr<u8> to)
{
    if (!access_ok(to, 256))
        return -EFAULT;
    const u16* table = translation_table(3);
    u8 bytes[256];
    for (unsigned i = 0; i < 256; i++) {
        int glyph = conv_uni_to_pc(vc_of(unsigned(fg_console)), table[i]);
        // A byte cannot carry a glyph above 255 or a negative lookup result, so such entries read
        // back as 0.
        bytes[i] = glyph >= 0 && glyph < 256 ? u8(glyph) : 0;
    }
    return copy_to_user(to, bytes, sizeof bytes) ? -EFAULT : 0;
}

int con_set_trans_new(user_ptr<const u16> from)
{
    u16 codes[256];
    if (copy_from_user(codes, from, sizeof codes))
        return -EFAULT;
    u16* table = translation_table(3);
    for (unsigned i = 0; i < 256; i++)
        table[i] = codes[i];
    update_user_maps();
    return 0;
}

int con_get_trans_new(user_ptr<u16> to)
{
    return copy_to_user(to, translation_table(3), 256 * sizeof(u16)) ? -EFAULT : 0;
}

int vt_map_ioctl(unsigned request, unsigned long argument, bool permitted)
{
    unsigned n = unsigned(fg_console);
    switch (request) {
    case KD_GET_SCREEN_MAP:
        return con_get_trans_old(user_ptr<u8>(argument));
    case KD_PUT_SCREEN_MAP:
        return permitted ? con_set_trans_old(user_ptr<const u8>(argument)) : -EPERM;
    case KD_GET_UNI_SCREEN_MAP:
        return con_get_trans_new(user_ptr<u16>(argument));
    case KD_PUT_UNI_SCREEN_MAP:
        return permitted ? con_set_trans_new(user_ptr<const u16>(argument)) : -EPERM;
    case KD_GET_UNIMAP:
    case KD_PUT_UNIMAP: {
        if (request == KD_PUT_UNIMAP && !permitted)
            return -EPERM;
        unimap_desc desc;
        if (copy_from_user(&desc, user_ptr<const void>(argument), sizeof desc))
            return -EFAULT;
        // An entry takes 4 bytes, so 3 entries need 12 accessible bytes; an empty list skips the
        // check.
        if (desc.entry_count && !access_ok(user_ptr<const void>(desc.entries), desc.entry_count * 4u))
            return -EFAULT;
        if (request == KD_PUT_UNIMAP)
            return con_set_unimap(n, desc.entry_count, user_ptr<const unipair>(desc.entries));
        return con_get_unimap(n, desc.entry_count, user_ptr<u16>(argument), user_ptr<unipair>(desc.entries));
    }
    case KD_CLEAR_UNIMAP: {
        if (!permitted)
            return -EPERM;
        unimap_init advice;
        if (copy_from_user(&advice, user_ptr<const void>(argument), sizeof advice))
            return -EFAULT;
        return con_clear_unimap(n);
    }
    default:
        return -ENOIOCTLCMD;
    }
}
