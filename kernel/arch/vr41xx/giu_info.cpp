// /proc/giuinfo: the direction and level of the general-purpose pins.

#include <asm/page.h>
#include <asm/vr41xx.h>
#include <kavro/abi/stat.h>
#include <kavro/proc/proc_entry.h>

namespace {

// The whole text each time; the reader takes its window from the page.
int format_giuinfo(char* page, char*&, off_t, int)
{
    return snprintf(page, PAGE_SIZE,
                    "giuiosell:  0x%04hx\ngiuioselh:  0x%04hx\ngiupiodl:   0x%04hx\ngiupiodh:   0x%04hx\n"
                    "giupodatl:  0x%04hx\n",
                    giu::output_select[0].read(), giu::output_select[1].read(), giu::pin_data[0].read(),
                    giu::pin_data[1].read(), giu::output_data.read());
}

constexpr char giuinfo_name[] = "giuinfo";

// Static, because it is registered before there is an allocator.
constinit proc_entry giuinfo_entry = {
    .name_len = sizeof giuinfo_name - 1,
    .name = giuinfo_name,
    .mode = S_IFREG | 0444,
    .link_count = 1,
    .info_fn = format_giuinfo,
};

} // namespace

BOOT_CODE void giuinfo_proc_init()
{
    proc_register(proc_root, giuinfo_entry);
}
