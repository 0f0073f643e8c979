// Unicode font maps of the consoles.
#pragma once

#include <kavro/console/vc.h>
#include <kavro/lib/user_ptr.h>

// Code point to glyph, in three levels: (code >> 11), ((code >> 6) & 31), (code & 63); 0xffff is no glyph.
struct uni_map {
    u16** pages[32];
    u32 refcount;
    u32 sum;        // (glyph << 20) + code point over every pair entered: unequal sums mean unequal maps
    u8* inverse[4]; // per translation table, the byte that shows each of 512 glyphs
    int read_only;
};

struct unipair {
    u16 unicode, fontpos;
};

void con_set_default_unimap(unsigned n);
void con_free_unimap(unsigned n);
int con_clear_unimap(unsigned n);
int con_set_unimap(unsigned n, unsigned count, user_ptr<const unipair> pairs);
// Stores the total count; -ENOMEM when it is more than `room`, so that callers can size their buffer.
int con_get_unimap(unsigned n, unsigned room, user_ptr<u16> count_out, user_ptr<unipair> pairs);
int con_copy_unimap(unsigned to, unsigned from);
// A protected map refuses to be cleared or loaded (-EIO).
void con_protect_unimap(unsigned n, bool read_only);
void console_unimap_init();
u8 inverse_translate(const vc_state& vc, unsigned glyph);

// The user table, as bytes of font positions or as code points.
int con_set_trans_old(user_ptr<const u8> from);
int con_get_trans_old(user_ptr<u8> to);
int con_set_trans_new(user_ptr<const u16> from);
int con_get_trans_new(user_ptr<u16> to);

// The table and map requests of a console's terminal; -ENOIOCTLCMD for others.
int vt_map_ioctl(unsigned request, unsigned long argument, bool permitted);
// Builds again the inverse of one translation table in the console's map.
void con_rebuild_inverse(unsigned n, unsigned table);
