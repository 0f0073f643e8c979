// What the boot loader hands over, and how much RAM there is. No exception vector exists yet.
#include "../boot.h"
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <kavro/core/log.h>
#include <kavro/lib/format.h>
#include <kavro/lib/span.h>
#include <kavro/lib/string.h>
#include <kavro/memory/bootmem.h>

namespace {

constexpr size_t max_memory = 64 * MB;

// The first of the last two megabytes is left to the firmware.
constexpr size_t firmware_area_from_end = 2 * MB;
constexpr size_t firmware_area_size = MB;

uintptr_t image_end()
{
    return page_round_up(virt_to_phys(_end));
}

// The second write keeps a bus that merely remembers the first from passing for memory.
BOOT_CODE bool megabyte_answers(uintptr_t start)
{
    constexpr u32 pattern = 0x1234a5a5, other_pattern = 0x00ff00ff;
    volatile u32& tested = *phys_to_uncached<volatile u32>(start + MB - 16);
    volatile u32& other = *phys_to_uncached<volatile u32>(start + MB - 32);
    u32 saved = tested;
    tested = pattern;
    u32 other_saved = other;
    other = other_pattern;
    if (tested != pattern)
        return false;
    tested = saved;
    other = other_saved;
    return true;
}

BOOT_CODE size_t vr41xx_probe_memory()
{
    size_t size = round_up(image_end(), MB);
    while (size < max_memory && megabyte_answers(size))
        size += MB;
    return size;
}

// A limit that leaves no room above the image is ignored.
BOOT_CODE void apply_memory_limit(const char* text, size_t& limit)
{
    size_t megabytes = simple_strtoul(text, nullptr, 10);
    size_t wanted = min(megabytes, max_memory / MB) * MB;
    if (wanted <= image_end() + PAGE_SIZE + firmware_area_from_end)
        return;
    limit = wanted;
    printk("Command line argument limits memory to %dMB.\n", megabytes);
}

BOOT_CODE void start_boot_allocator(size_t usable)
{
    uintptr_t first_free = image_end() + bootmem_init(image_end() >> PAGE_SHIFT, usable >> PAGE_SHIFT);
    uintptr_t firmware_area = usable - firmware_area_from_end;
    if (usable > firmware_area_from_end && firmware_area > first_free)
        bootmem_free(first_free, firmware_area - first_free);
    uintptr_t last_part = max<uintptr_t>(firmware_area + firmware_area_size, first_free);
    bootmem_free(last_part, usable - last_part);
}

} // namespace

BOOT_CODE int vr41xx_firmware_init(int count, char** arguments)
{
    write_status(0);
    size_t limit = max_memory;
    text_writer line(loader_command_line);
    for (const char* word : span(arguments, static_cast<size_t>(max(count, 0))).after(1)) {
        if (const char* value = after_prefix(word, "mem="))
            apply_memory_limit(value, limit);
        else
            line.print("%s%s", line.length() > 0 ? " " : "", word);
    }
    machine_group = machine_group_vr41xx;
    machine_type = machine_zivure_divudedad;

    size_t probed = vr41xx_probe_memory();
    size_t usable = min(probed, limit);
    printk("Detected %dMB of memory.  Will use %dMB of it.\n", probed / MB, usable / MB);
    start_boot_allocator(usable);
    return 0;
}

BOOT_CODE bool vr41xx_page_is_ram(u32)
{
    return true;
}

// This firmware has none to give back.
void free_firmware_memory() {}
