// Unicode font maps: the default map of the built-in font, sharing between consoles, a private copy for
// a console that changes its map, and reading a map back.
#include <kavro/abi/errno.h>
#include <kavro/console/unimap.h>
#include <kavro/core/initcall.h>
#include <support/check.h>

namespace {

struct glyph_case {
    long code;
    int glyph;
};

void default_map_finds_the_glyphs_of_the_font()
{
    static const glyph_case cases[] = {
        {0x00e9, 0x82},  {0x00c0, 0x41}, {0x00a5, 0x9d}, {0x0041, 0x41}, {0x2500, 0xc4},
        {0x00df, 0xe1},  {0x03b2, 0xe1}, {0x263a, 0x01}, {0x2302, 0x7f}, {0x00a0, 0xff},
        {0xfffd, 0xfe},  {0xf804, 0x5f}, {0x20ac, -4},   {0xf041, 0x41}, {0xf1ff, 0x1ff},
        {0x10000, 0xfe}, {0x200b, -2},   {0xfeff, -2},   {0x1f, -1},     {0xfffe, -1},
    };
    int wrong = 0;
    for (const glyph_case& c : cases) {
        int glyph = conv_uni_to_pc(vc_of(0), c.code);
        if (glyph != c.glyph) {
            NOTE("code point", c.code);
            NOTE("gave", glyph);
            wrong++;
        }
    }
    CHECK_EQ(wrong, 0);
    // Text taken from the screen: through Latin-1 a glyph gives back the byte that shows it.
    CHECK_EQ(inverse_translate(vc_of(0), 0x82), 0xe9);
    CHECK_EQ(inverse_translate(vc_of(0), 0x41), 'A');
    CHECK_EQ(inverse_translate(vc_of(0), 600), 0);
}

unipair pairs[400];
u16 total;

void a_changed_map_is_the_console_s_own()
{
    CHECK_EQ(vc_alloc_console(5), 0);
    uni_map* shared = *vc_of(0).unimap_loc;
    CHECK(shared != nullptr);
    CHECK(*vc_of(5).unimap_loc == shared);
    u32 users = shared->refcount;
    CHECK_GE(users, 2u);

    static const unipair euro = {0x20ac, 0x45};
    CHECK_EQ(con_set_unimap(5, 1, as_user_ptr(&euro)), 0);
    CHECK(*vc_of(5).unimap_loc != shared);
    CHECK_EQ(shared->refcount, users - 1);
    CHECK_EQ(conv_uni_to_pc(vc_of(5), 0x20ac), 0x45);
    CHECK_EQ(conv_uni_to_pc(vc_of(5), 0x00e9), 0x82);
    CHECK_EQ(conv_uni_to_pc(vc_of(0), 0x20ac), -4);

    // Too little room: the total is stored all the same.
    CHECK_EQ(con_get_unimap(0, 0, as_user_ptr(&total), as_user_ptr(pairs)), -ENOMEM);
    u16 default_total = total;
    CHECK_GT(default_total, 256u);
    CHECK_EQ(con_get_unimap(5, 400, as_user_ptr(&total), as_user_ptr(pairs)), 0);
    CHECK_EQ(total, default_total + 1);
    bool ordered = true;
    for (unsigned i = 1; i < total; i++)
        ordered = ordered && pairs[i - 1].unicode < pairs[i].unicode;
    CHECK(ordered);

    // An entry of no glyph takes the change back.
    static const unipair back = {0x20ac, 0xffff};
    CHECK_EQ(con_set_unimap(5, 1, as_user_ptr(&back)), 0);
    CHECK_EQ(conv_uni_to_pc(vc_of(5), 0x20ac), -4);

    CHECK_EQ(con_clear_unimap(5), 0);
    CHECK_EQ(con_get_unimap(5, 400, as_user_ptr(&total), as_user_ptr(pairs)), 0);
    CHECK_EQ(total, 0);
    // A protected map is neither loaded nor cleared.
    con_protect_unimap(5, true);
    CHECK_EQ(con_set_unimap(5, 1, as_user_ptr(&euro)), -EIO);
    CHECK_EQ(con_clear_unimap(5), -EIO);
    CHECK_EQ(conv_uni_to_pc(vc_of(5), 0x20ac), -4);
    con_protect_unimap(5, false);
    CHECK_EQ(con_set_unimap(5, 1, as_user_ptr(&euro)), 0);
    CHECK_EQ(conv_uni_to_pc(vc_of(5), 0x20ac), 0x45);
    CHECK_EQ(conv_uni_to_pc(vc_of(0), 0x00e9), 0x82);
    CHECK_EQ(con_copy_unimap(5, 0), 0);
    CHECK(*vc_of(5).unimap_loc == shared);
    CHECK_EQ(con_copy_unimap(5, 40), -EINVAL);
    vc_free_console(5);
    CHECK_EQ(shared->refcount, users - 1);
}

void run_unimap_checks()
{
    default_map_finds_the_glyphs_of_the_font();
    a_changed_map_is_the_console_s_own();
    checks_done();
}
INITCALL(run_unimap_checks);

} // namespace
