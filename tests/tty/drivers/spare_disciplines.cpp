// Two more line disciplines for the tests to switch to: one that takes nothing, and one that cannot be
// opened.
#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/tty/ldisc.h>

namespace {

void take_nothing(tty&, span<const u8>, const tty_char_status*) {}

size_t no_room(tty&)
{
    return 0;
}

int refuse(tty&)
{
    return -ENOMEM;
}

constinit const tty_ldisc silent = {
    .name = "silent",
    .receive_buf = take_nothing,
    .receive_room = no_room,
};

constinit const tty_ldisc unopenable = {
    .name = "unopenable",
    .open = refuse,
    .receive_buf = take_nothing,
    .receive_room = no_room,
};

void register_spare_disciplines()
{
    tty_register_ldisc(5, &silent);
    tty_register_ldisc(6, &unopenable);
}

INITCALL(register_spare_disciplines);

} // namespace
