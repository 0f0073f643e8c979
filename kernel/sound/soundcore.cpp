// The sound registry: the units of character major 14, one chain a kind of device, each sorted by minor.
//
// Registration, removal and opens run in process context and do not sleep while a chain changes, so the
// chains need no lock.
#include <kavro/abi/fcntl.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/sound/sound.h>
#include <kavro/vfs/binfmt.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

namespace {

// Keeps registered sound devices in sorted lists keyed by the low four bits of the minor, and
// hands an open on the shared major to the driver that owns the minor. The register functions pass
// a chain and a range of minors to one insertion routine and return the minor it settled on, which
// the caller gives back to unregister. An open looks the minor up, replaces the file's operation
// table with the driver's and runs the driver's own open, so later calls bypass the registry. The
// firmware loader at the end shares none of this state.
constexpr unsigned chain_count = 16;
constexpr unsigned kind_mask = 15;
constexpr unsigned card_step = 16;
constexpr unsigned mixer_kind = 0, midi_kind = 2, dsp_kind = 3, audio_kind = 4, kind5 = 5, synth_kind = 9;
// Room for eight cards of sixteen minors: automatic numbering of the dsp kind tries 3, 19, 35 and
// so on up to 115, since 3 + 128 is already out of range.
constexpr unsigned card_limit = 128;
constexpr loff_t largest_firmware = 131072;

struct sound_unit {
    int minor;
    // Kept by address, so the caller's table must outlive the registration.
    const file_operations* fops;
    sound_unit* next;
};

sound_unit* sound_chains[chain_count];

// A negative index asks for the lowest free minor from `first` up to but not including `limit`;
// otherwise the index fixes the minor. The result is the minor or a negative error.
int sound_add_unit(unsigned chain, const file_operations& fops, int index, int first, int limit)
{
    // Allocated before the search, so that no sleep in the allocator can come between finding the
    // place and linking the unit in.
    auto* unit = static_cast<sound_unit*>(kmalloc(sizeof(sound_unit), MEM_KERNEL));
    if (!unit)
        return -ENOMEM;
    sound_unit** link = &sound_chains[chain];
    int minor;
    if (index < 0) {
        minor = first;
        while (*link && (*link)->minor < minor)
            link = &(*link)->next;
        // Minors in one chain share their low four bits and so differ by multiples of sixteen. A
        // taken minor therefore moves the link and the candidate on together: with 3 and 19 taken,
        // the loop stops at 35 with `link` at the place to insert.
        while (minor < limit) {
            if (!*link || (*link)->minor > minor)
                break;
            link = &(*link)->next;
            minor += card_step;
        }
        if (minor >= limit) {
            kfree(unit);
            return -ENOENT;
        }
    } else {
        minor = first + card_step * index;
        for (; *link && (*link)->minor <= minor; link = &(*link)->next) {
            if ((*link)->minor == minor) {
                kfree(unit);
                return -EBUSY;
            }
        }
    }
    *unit = {.minor = minor, .fops = &fops, .next = *link};
    *link = unit;
    return minor;
}

void sound_remove_unit(unsigned chain, int minor)
{
    for (sound_unit** link = &sound_chains[chain]; *link; link = &(*link)->next) {
        if ((*link)->minor == minor) {
            sound_unit* unit = *link;
            *link = unit->next;
            kfree(unit);
            return;
        }
    }
    printk("<3>Sound device %d went missing!\n", minor);
}

int sound_unit_open(inode& node, file& file)
{
    unsigned minor = minor_of(node.i_rdev);
    unsigned kind = minor & kind_mask;
    if (kind == audio_kind || kind == kind5) {
        // These two kinds open the dsp unit of the same card: minor 20 becomes 16 | 3 = 19.
        minor = (minor & ~kind_mask) | dsp_kind;
        kind = dsp_kind;
    }
    sound_unit* unit = sound_chains[kind];
    while (unit && unit->minor != int(minor))
        unit = unit->next;
    if (!unit)
        return -ENODEV;
    file.f_op = unit->fops;
    auto open = operation_of(file, &file_operations::open);
    return open ? open(node, file) : 0;
}

constinit const file_operations sound_major_fops = {.open = sound_unit_open};

} // namespace

int register_sound_mixer(const file_operations& fops, int index)
{
    return sound_add_unit(mixer_kind, fops, index, mixer_kind, mixer_kind + card_limit);
}

int register_sound_midi(const file_operations& fops, int index)
{
    return sound_add_unit(midi_kind, fops, index, midi_kind, midi_kind + card_limit);
}

int register_sound_dsp(const file_operations& fops, int index)
{
    return sound_add_unit(dsp_kind, fops, index, dsp_kind, dsp_kind + card_limit);
}

int register_sound_synth(const file_operations& fops, int index)
{
    return sound_add_unit(synth_kind, fops, index, synth_kind, synth_kind + card_limit);
}

int register_sound_special(const file_operations& fops, int minor)
{
    // The range holds this one minor. If it is taken, the search steps past the limit and the
    // caller gets -ENOENT, not -EBUSY.
    return sound_add_unit(minor & kind_mask, fops, -1, minor, minor + 1);
}

void unregister_sound_mixer(int minor)
{
    sound_remove_unit(mixer_kind, minor);
}

void unregister_sound_midi(int minor)
{
    sound_remove_unit(midi_kind, minor);
}

void unregister_sound_dsp(int minor)
{
    sound_remove_unit(dsp_kind, minor);
}

void unregister_sound_synth(int minor)
{
    sound_remove_unit(synth_kind, minor);
}

void unregister_sound_special(int minor)
{
    sound_remove_unit(minor & kind_mask, minor);
}

BOOT_CODE void soundcore_dev_init()
{
    if (register_chrdev(sound_major, "sound", sound_major_fops) < 0)
        printk("<3>soundcore: sound device already in use.\n");
}

// Returns the length, or 0 on failure with `*image` untouched. On success the caller owns the
// buffer, which comes from vmalloc.
size_t mod_firmware_load(const char* name, char** image)
{
    result<ref<file>> opened = filp_open(name, O_RDONLY, 0);
    if (!opened) {
        printk("<6>Unable to load '%s'.\n", name);
        return 0;
    }
    file& firmware = *opened;
    auto seek = operation_of(firmware, &file_operations::llseek);
    loff_t length = seek ? seek(firmware, 0, 2) : default_seek(firmware, 0, 2);
    if (length <= 0 || length > largest_firmware) {
        printk("<6>Invalid firmware '%s'\n", name);
        return 0;
    }
    char* buffer = static_cast<char*>(vmalloc(length));
    if (!buffer) {
        printk("<6>Out of memory loading '%s'.\n", name);
        return 0;
    }
    if (kernel_read(firmware, 0, buffer, length) != length) {
        printk("<6>Failed to read '%s'.\n", name);
        vfree(buffer);
        return 0;
    }
    *image = buffer;
    return length;
}
