// The DMA sound driver's device files: dsp (also reached as audio, which starts in mu-law at 8000 Hz,
// mono), a mixer without controls that answers the usual queries, and a status text.
//
// One writer at a time holds the dsp, from its open to its release; readers and mixer openers come and
// go. All of it runs in process context.
#include "dmasound.h"

#include <asm/uaccess.h>
#include <kavro/abi/soundcard.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/sound/sound.h>
#include <kavro/vfs/inode.h>

namespace {

// File operations for three devices turn opens, ioctls and releases into calls on the playing
// engine. An open for writing claims the dsp, allocates the blocks and sets up an empty ring; its
// release drains the ring, silences the unit, frees the blocks and only then admits the next
// writer. Changes of format, speed and channels wait for the queued sound to end first. Ioctls the
// dsp does not know go on to the mixer's handler. The status device serves a text made once at its
// opening.
constexpr int oss_version = 0x030802;
constexpr size_t state_text_size = 512;

// One shared snapshot, which is why `held` admits a single opener at a time. The read position
// lives here and not in the file.
struct state_text {
    char buffer[state_text_size];
    size_t length;
    size_t position;
    bool held;
};

state_text state;

loff_t dmasound_no_seek(file&, loff_t, int)
{
    return -ESPIPE;
}

int get_int(unsigned long argument, int& value)
{
    return get_user(value, user_ptr<const int>(argument));
}

int put_int(unsigned long argument, int value)
{
    return put_user(value, user_ptr<int>(argument));
}

// Reads the argument, applies the setting and writes back what is now in force.
template <int (*Set)(int)>
int set_after_sync(unsigned long argument)
{
    // Blocks already queued were converted under the old settings, so they play out before the
    // change. An interrupted sync has emptied the queue, so its result does not matter here.
    dmasound_queue_sync();
    int value;
    if (get_int(argument, value))
        return -EFAULT;
    return put_int(argument, Set(value));
}

int dmasound_mixer_ioctl(inode&, file&, unsigned request, unsigned long argument)
{
    // Counts every request that carries the write bit, known or not, including those passed on
    // from the dsp; SOUND_MIXER_INFO reports the count.
    if (request & IOC_WRITE)
        sound.mixer_modify_counter++;
    switch (request) {
    case OSS_GETVERSION:
        return put_int(argument, oss_version);
    case SOUND_MIXER_INFO: {
        mixer_info info = {};
        strcpy(info.id, "VR41XX");
        strcpy(info.name, "VR41XX");
        info.modify_counter = sound.mixer_modify_counter;
        return copy_to_user(user_ptr<void>(argument), &info, sizeof info) ? -EFAULT : 0;
    }
    case SOUND_MIXER_READ_VOLUME:
    case SOUND_MIXER_READ_TREBLE:
    case SOUND_MIXER_READ_STEREODEVS:
    case SOUND_MIXER_READ_RECMASK:
    case SOUND_MIXER_READ_DEVMASK:
    case SOUND_MIXER_WRITE_VOLUME:
    case SOUND_MIXER_WRITE_TREBLE:
        // A mask of 0 says that there are no controls, and volume and treble writes are answered
        // with 0 without storing anything.
        return put_int(argument, 0);
    default:
        return -EINVAL;
    }
}

int dmasound_dsp_ioctl(inode& node, file& file, unsigned request, unsigned long argument)
{
    switch (request) {
    case SNDCTL_DSP_RESET:
        dmasound_queue_reset();
        return 0;
    case SNDCTL_DSP_SYNC:
    case SNDCTL_DSP_POST:
        return dmasound_queue_sync();
    case SNDCTL_DSP_SPEED:
        return set_after_sync<dmasound_set_speed>(argument);
    case SNDCTL_DSP_STEREO:
        return set_after_sync<dmasound_set_stereo>(argument);
    case SNDCTL_DSP_GETBLKSIZE:
        return put_int(argument, sq.block_size * sound.soft.size * (sound.soft.stereo + 1) /
                                     (sound.hard.size * (sound.hard.stereo + 1)));
    case SNDCTL_DSP_SETFMT:
        return set_after_sync<dmasound_set_format>(argument);
    case SOUND_PCM_WRITE_CHANNELS: {
        dmasound_queue_sync();
        int channels;
        if (get_int(argument, channels))
            return -EFAULT;
        // The setting is 0 or 1 where the request counts channels: 2 becomes stereo 1 and is
        // answered with 2, and 6 is answered with 2 as well. A request of 0 becomes -1, which only
        // asks for the current value.
        int result = dmasound_set_stereo(channels - 1) + 1;
        return result >= 0 ? put_int(argument, result) : result;
    }
    case SNDCTL_DSP_SUBDIVIDE:
    case SNDCTL_DSP_SETFRAGMENT:
        return -EINVAL;
    case SNDCTL_DSP_GETFMTS: {
        int formats = 0;
        // Each format code is a single bit, so doubling visits them all, and the mask holds just
        // those that the write path can convert.
        for (int code = 1; code <= AFMT_U16_BE; code <<= 1)
            if (has_converter(code))
                formats |= code;
        return put_int(argument, formats);
    }
    default:
        return dmasound_mixer_ioctl(node, file, request, argument);
    }
}

// Gives 0 once this file holds the dsp, or -EBUSY or -EINTR.
int take_writer(file& file)
{
    if (sq.busy && (file.f_flags & O_NONBLOCK))
        return -EBUSY;
    scoped_waiter waiter(sq.open_queue, task_state::interruptible | task_state::exclusive);
    for (;;) {
        waiter.prepare();
        // Woken openers test again, since another may have taken the dsp first. The sleep ends
        // after a second at the latest, so the test is repeated even without a wakeup.
        if (!sq.busy)
            break;
        waiter.sleep(HZ);
        if (signal_pending())
            return -EINTR;
    }
    set_current_state(task_state::running);
    sq.busy = true;
    return 0;
}

void release_writer()
{
    // Cleared before the wakeup, so the opener that wakes finds the dsp free.
    sq.busy = false;
    wake_queue_interruptible(sq.open_queue);
}

// A reader that comes while a writer plays leaves the writer's settings alone.
int dmasound_dsp_open(inode& node, file& file)
{
    // Read before take_writer sets the flag for this very file; a writer that gets through clears
    // it again below, as the settings are then its own to reset.
    bool other_writer = sq.busy;
    if (is_writable(file)) {
        if (int error = take_writer(file))
            return error;
        other_writer = false;
        // The claim must be given up on failure, because an open that fails is not followed by a
        // release and later writers would wait forever.
        if (dmasound_alloc_buffers()) {
            release_writer();
            return -ENOMEM;
        }
        dmasound_queue_setup(dmasound_nr_buffers, sound_block_size, sound_block_addresses);
        // Kept for the engine, whose wait for a free block looks at O_NONBLOCK here and not in the
        // file.
        sq.open_flags = file.f_flags;
    }
    if (other_writer)
        return 0;
    // min_dev is set before the setters run, since they copy their value into the dsp defaults
    // when it says dsp. With audio it does not, so mu-law at 8000 Hz stays out of those defaults.
    sound.min_dev = minor_of(node.i_rdev) & 15;
    sound.soft = sound.hard = sound.dsp;
    vr41xx_sound_init();
    if (sound.min_dev == audio_kind) {
        dmasound_set_speed(8000);
        dmasound_set_stereo(0);
        dmasound_set_format(AFMT_MU_LAW);
    }
    return 0;
}

int dmasound_dsp_release(inode&, file& file)
{
    if (!is_writable(file))
        return 0;
    // The order matters: the sync lets the last block play, the silencing stops the DMA, and only
    // then may the blocks be freed. The dsp is handed on last, so that a new writer cannot
    // allocate while this one is still freeing.
    int result = dmasound_queue_sync();
    sound.soft = sound.hard = sound.dsp;
    dmasound_silence();
    dmasound_free_buffers();
    release_writer();
    return result;
}

int dmasound_mixer_open(inode&, file&)
{
    sound.mixer_busy = true;
    return 0;
}

// The output stays on while a writer holds the dsp, so that its queue drains.
int dmasound_mixer_release(inode&, file&)
{
    sound.mixer_busy = false;
    if (!sq.busy)
        vr41xx_sound_silence();
    return 0;
}

const char* format_name(int format)
{
    switch (format) {
    case AFMT_MU_LAW:
        return " (mu-law)";
    case AFMT_A_LAW:
        return " (A-law)";
    case AFMT_U8:
        return " (unsigned 8 bit)";
    case AFMT_S8:
        return " (signed 8 bit)";
    case AFMT_S16_BE:
        return " (signed 16 bit big)";
    case AFMT_U16_BE:
        return " (unsigned 16 bit big)";
    case AFMT_S16_LE:
        return " (signed 16 bit little)";
    case AFMT_U16_LE:
        return " (unsigned 16 bit little)";
    default:
        return "";
    }
}

int dmasound_state_open(inode&, file&)
{
    if (state.held)
        return -EBUSY;
    state.held = true;
    state.position = 0;
    int length =
        snprintf(state.buffer, sizeof state.buffer,
                 "%sDMA sound driver:\n"
                 "\tsound.format = 0x%x%s\n"
                 "\tsound.speed = %dHz (phys. %dHz)\n"
                 "\tsound.stereo = 0x%x (%s)\n"
                 "\tsq.block_size = %d sq.max_count = %d sq.max_active = %d\n"
                 "\tsq.count = %d sq.rear_size = %d\n"
                 "\tsq.active = %d sq.syncing = %d\n",
                 "Vr41xx ", sound.soft.format, format_name(sound.soft.format), sound.soft.speed,
                 sound.hard.speed, sound.soft.stereo, sound.soft.stereo ? "stereo" : "mono", sq.block_size,
                 sq.max_count, sq.max_active, sq.count, sq.rear_size, int(sq.active), int(sq.syncing));
    // snprintf gives the length the whole text would have had, so a cut text is limited to the 511
    // characters that are really there.
    state.length = min(size_t(length), sizeof state.buffer - 1);
    return 0;
}

ssize_t dmasound_state_read(file&, user_ptr<char> buffer, size_t count, loff_t&)
{
    // `position` never passes `length`, so the difference cannot wrap; at the end it is 0, which
    // the reader sees as end of file.
    size_t n = min(count, state.length - state.position);
    if (!n)
        return 0;
    if (copy_to_user(buffer, state.buffer + state.position, n))
        return -EFAULT;
    state.position += n;
    return n;
}

int dmasound_state_release(inode&, file&)
{
    state.held = false;
    return 0;
}

constinit const file_operations dsp_fops = {
    .llseek = dmasound_no_seek,
    .write = dmasound_write,
    .ioctl = dmasound_dsp_ioctl,
    .open = dmasound_dsp_open,
    .release = dmasound_dsp_release,
};

constinit const file_operations state_fops = {
    .llseek = dmasound_no_seek,
    .read = dmasound_state_read,
    .open = dmasound_state_open,
    .release = dmasound_state_release,
};

constinit const file_operations mixer_fops = {
    .llseek = dmasound_no_seek,
    .ioctl = dmasound_mixer_ioctl,
    .open = dmasound_mixer_open,
    .release = dmasound_mixer_release,
};

} // namespace

BOOT_CODE void dmasound_boot_init()
{
    if (register_sound_dsp(dsp_fops, -1) >= 0) {
        sq.busy = false;
        // The defaults must be in place before dmasound_silence, which copies the requested
        // settings to the running ones. Each later dsp open starts from them until a setter
        // changes them.
        sound.dsp = {.format = AFMT_U8, .stereo = 0, .size = 8, .speed = 8000};
        sound.soft = sound.hard = sound.dsp;
        dmasound_silence();
    }
    if (register_sound_special(state_fops, 6) >= 0)
        state.held = false;
    if (register_sound_mixer(mixer_fops, -1) >= 0) {
        sound.mixer_busy = false;
        sound.bass = sound.treble = 0;
        sound.volume_left = sound.volume_right = 64;
    }
    // The interrupt is requested last, after the silencing and the registrations, and a failure is
    // only logged: the devices stay registered.
    if (!vr41xx_sound_irq_init())
        printk("<3>DMA sound driver: Interrupt initialization failed\n");
    else
        printk("<6>DMA sound driver installed, using %d buffers of %dk.\n", dmasound_nr_buffers,
               sound_block_size / 1024);
}
