// The DMA sound engine: samples of eight formats converted to the AIU's 10-bit words in a ring of 2 KB
// blocks, which the AIU's DMA plays one after another while its interrupt advances the ring.
//
// The AIU reaches only the low 32 MB, so the blocks come from DMA memory. The driver writes them through
// their uncached alias, so the DMA never reads stale lines.
#include "dmasound.h"

#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <kavro/abi/soundcard.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/memory/slab.h>

// The writer converts user samples into the block after `rear`, the play routine gives the block
// at `front` to the AIU, and the interrupt handler retires the block that ended and loads the
// next. They meet in `sq`, whose count covers each block from its filling to the end of its
// playing, so it includes the loaded and the playing one. `sound` keeps the requested settings
// apart from the running ones. Blocks must be allocated and dmasound_queue_setup called before the
// first write. After vr41xx_sound_init the next load also starts the speaker.
sound_state sound;
constinit sound_queue sq;
u8* sound_block_addresses[dmasound_nr_buffers];

namespace {

constexpr unsigned sound_irq = 14;
// The middle of the 10-bit range, where zero amplitude lies: an unsigned 8-bit 128 becomes 128 * 4
// = 512.
constexpr u16 silent_sample = 512;

namespace aiu {
constexpr register16 next_address[] = {{0x0b000028}, {0x0b00002a}};
constexpr register16 current_address[] = {{0x0b00002c}, {0x0b00002e}};
constexpr register16 output_enable{0x0b000040};
constexpr register16 output_start{0x0b000044};
constexpr register16 dma_enable{0x0b000046};
constexpr register16 clock_mask{0x0b000060};
constexpr register16 speaker_control{0x0b000168};
constexpr register16 rate_code{0x0b00016a};
constexpr register16 sequencer{0x0b00017a};
constexpr register16 interrupt_status{0x0b00017c};

constexpr u16 output_dma = 1 << 2;
constexpr u16 aiu_clock = 1 << 2;
constexpr u16 speaker_on = 1 << 15;
constexpr u16 amplifier = 1 << 12; // a general-purpose output on this board
constexpr u16 output_interrupt = 8;
constexpr u16 acknowledge = 0xe;
} // namespace aiu

// The pointers as kmalloc gave them, which kfree needs. The addresses used for playing are
// uncached aliases and may begin further inside the allocation.
u8* allocated_blocks[dmasound_nr_buffers];
bool buffers_exist;
// Set by vr41xx_sound_init and cleared by the next load, which then has to set the current address
// and ask for the speaker.
bool vr41xx_first_block;

void set_bits(register16 reg, u16 bits, bool on)
{
    reg.write(on ? reg.read() | bits : reg.read() & ~bits);
}

// G.711 expansions to 16-bit linear values.
constexpr int mu_law_linear(u8 code)
{
    // Mu-law codes travel inverted. Code 0x00 becomes 0xff, so t is (120 + 132) << 7 = 32256, and
    // the set top bit gives 132 - 32256 = -32124.
    u8 u = ~code;
    int t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
    return u & 0x80 ? 0x84 - t : t - 0x84;
}

constexpr int a_law_linear(u8 code)
{
    // A-law inverts every other bit, which the XOR undoes. Code 0x2a becomes 0x7f: t is 240, the
    // segment 7, and (240 + 264) << 6 = 32256 is negated because the top bit is clear.
    u8 a = code ^ 0x55;
    int t = (a & 0x0f) << 4;
    int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return a & 0x80 ? t : -t;
}

struct law_table {
    u16 entries[256];
};

template <int (*Linear)(u8)>
constexpr law_table make_law_table()
{
    law_table table = {};
    // Moves the signed value above zero and scales it to 10 bits: -32124 gives 643 / 64 = 10, and
    // the A-law peak of 32256 gives 65023 / 64 = 1015. Neither law goes below -32256, so the sum
    // stays positive.
    for (int code = 0; code < 256; code++)
        table.entries[code] = (Linear(code) + 32767) / 64;
    return table;
}

constexpr law_table mu_law_table = make_law_table<mu_law_linear>();
constexpr law_table a_law_table = make_law_table<a_law_linear>();
static_assert(mu_law_table.entries[0x00] == 10 && mu_law_table.entries[0x7f] == 511);
static_assert(mu_law_table.entries[0x80] == 1013 && mu_law_table.entries[0xff] == 511);
static_assert(a_law_table.entries[0x00] == 425 && a_law_table.entries[0x80] == 597);
static_assert(a_law_table.entries[0x2a] == 7 && a_law_table.entries[0xaa] == 1015);

// One channel of a format on its own unsigned scale, and that scale's way to 10 bits.
struct converter {
    int format;
    unsigned bytes; // of one channel value
    // The result is unsigned for every format, so two channels can be mixed by a plain average
    // before to_hardware scales them.
    u32 (*channel)(const u8* bytes);
    u16 (*to_hardware)(u32 value);
};

u16 as_is(u32 value)
{
    return value;
}

u16 from_8_bits(u32 value)
{
    return value * 4;
}

u16 from_16_bits(u32 value)
{
    return value / 64;
}

// Flipping the top bit turns a signed value into an unsigned one with its zero in the middle:
// 8-bit -1 is 0xff and becomes 127. The law tables already hold 10-bit values, hence as_is. Words
// are put together byte by byte, so the processor's own byte order plays no part.
constexpr converter vr41xx_converters[] = {
    {AFMT_MU_LAW, 1, [](const u8* b) -> u32 { return mu_law_table.entries[b[0]]; }, as_is},
    {AFMT_A_LAW, 1, [](const u8* b) -> u32 { return a_law_table.entries[b[0]]; }, as_is},
    {AFMT_S8, 1, [](const u8* b) -> u32 { return b[0] ^ 0x80; }, from_8_bits},
    {AFMT_U8, 1, [](const u8* b) -> u32 { return b[0]; }, from_8_bits},
    {AFMT_S16_BE, 2, [](const u8* b) -> u32 { return (b[0] << 8 | b[1]) ^ 0x8000; }, from_16_bits},
    {AFMT_U16_BE, 2, [](const u8* b) -> u32 { return b[0] << 8 | b[1]; }, from_16_bits},
    {AFMT_S16_LE, 2, [](const u8* b) -> u32 { return (b[1] << 8 | b[0]) ^ 0x8000; }, from_16_bits},
    {AFMT_U16_LE, 2, [](const u8* b) -> u32 { return b[1] << 8 | b[0]; }, from_16_bits},
};

const converter* converter_of(int format)
{
    for (const converter& each : vr41xx_converters)
        if (each.format == format)
            return &each;
    return nullptr;
}

// Converts whole input samples into the block after `used` bytes and fills the rest of the room with
// silence. Gives the user bytes taken, or -EFAULT.
ssize_t dmasound_translate(user_ptr<const char> data, size_t bytes, u8* block, int& used, int room)
{
    const converter* convert = converter_of(sound.soft.format);
    if (!convert)
        return 0;
    unsigned channels = sound.soft.stereo ? 2 : 1;
    unsigned sample_bytes = convert->bytes * channels;
    auto* out = reinterpret_cast<u16*>(block + used);
    // An output sample takes 2 bytes whatever the input format. In 16-bit stereo, 4096 user bytes
    // fill a block of 2048, and 3 leftover bytes make no sample and are not taken.
    size_t samples = min(size_t(room / 2), bytes / sample_bytes);
    for (size_t i = 0; i < samples; i++) {
        u8 raw[4];
        if (copy_from_user(raw, user_ptr<const void>(data.address() + i * sample_bytes), sample_bytes))
            return -EFAULT;
        u32 value = convert->channel(raw);
        if (channels == 2)
            value = (value + convert->channel(raw + convert->bytes)) / 2;
        out[i] = convert->to_hardware(value);
    }
    // A sync may play the block before it is full, and the silence covers what an earlier round
    // left there. `used` does not count it, so the next write goes over it.
    for (size_t i = samples; i < size_t(room / 2); i++)
        out[i] = silent_sample;
    used += samples * 2;
    return samples * sample_bytes;
}

u16 rate_code_of(int speed)
{
    switch (speed) {
    case 8000:
        return 4;
    case 11025:
        return 0;
    case 22050:
        return 1;
    case 44100:
        return 2;
    default:
        printk("DMA sound: Illegal sound rate %d\n", speed);
        return 4;
    }
}

void vr41xx_aiu_set_rate()
{
    aiu::rate_code.write(rate_code_of(sound.soft.speed));
}

void mask_output()
{
    icu::audio_mask.write(0);
}

void unmask_output()
{
    icu::audio_mask.write(aiu::output_interrupt);
}

// The clock goes on here too: a reset silences the unit, and only this brings the clock back.
void start_speaker()
{
    set_bits(aiu::clock_mask, aiu::aiu_clock, true);
    vr41xx_aiu_set_rate();
    set_bits(aiu::output_enable, 1, true);
    set_bits(aiu::dma_enable, aiu::output_dma, true);
    set_bits(aiu::output_start, 1, true);
    set_bits(aiu::speaker_control, aiu::speaker_on, true);
    // The amplifier comes on only after the output has run for 50 ms. The delay stays outside the
    // guard, which covers just the change to the shared output register.
    mdelay(50);
    {
        irq_guard guard;
        set_bits(giu::output_data, aiu::amplifier, true);
    }
    aiu::sequencer.write(1);
}

// Gives whether the speaker must be started, which the caller does once it may wait.
bool vr41xx_sound_load_block()
{
    // The registers take 16 low and 9 high bits, 32 MB in all: 0x01234800 is written as 0x4800 and
    // 0x0123. Interrupts must be off here, since `front` and `active` change together.
    uintptr_t address = virt_to_phys(sq.buffers[sq.front]);
    aiu::next_address[0].write(address & 0xffff);
    aiu::next_address[1].write(address >> 16 & 0x1ff);
    if (vr41xx_first_block) {
        aiu::current_address[0].write(address & 0xffff);
        aiu::current_address[1].write(address >> 16 & 0x1ff);
    }
    aiu::interrupt_status.write(aiu::acknowledge);
    // `front` moves on at loading, but `count` drops only after playing, so the writer cannot get
    // this block back too early.
    sq.front = (sq.front + 1) % sq.max_count;
    sq.active |= queue_loaded;
    set_bits(aiu::dma_enable, aiu::output_dma, true);
    bool start = vr41xx_first_block;
    vr41xx_first_block = false;
    return start;
}

// A last block that is not yet full is held back until it fills or a sync asks for it.
void vr41xx_sound_play()
{
    bool start = false;
    {
        irq_guard guard;
        mask_output();
        if (!(sq.active & queue_loaded)) {
            // The playing block is still in `count`, so a second one is needed before there is
            // anything to load. While one plays, count 2 with 1000 of 2048 bytes in the rear block
            // waits; count 3 loads, because the front block is then a full one.
            int need = sq.active & queue_playing ? 2 : 1;
            if (sq.count >= need && (sq.count > need || sq.rear_size >= sq.block_size || sq.syncing))
                start = vr41xx_sound_load_block();
        }
        unmask_output();
    }
    // start_speaker waits 50 ms, so it runs after the guard has ended.
    if (start)
        start_speaker();
}

// The unit interrupts as each loaded block starts, and when a block ends with nothing loaded behind it.
void dmasound_dma_intr(int, void*, exception_frame&)
{
    aiu::interrupt_status.write(aiu::acknowledge);
    if (!sq.active) {
        wake_queue_interruptible(sq.sync_queue);
        return;
    }
    // With count 3 and both bits set, the ended block is retired, count becomes 2, the loaded
    // block becomes the playing one, and the last is loaded if it may go. The first interrupt
    // after a start finds only queue_loaded and retires nothing.
    if (sq.active & queue_playing) {
        sq.count--;
        if (sq.count < sq.low_water)
            wake_queue_interruptible(sq.action_queue);
    }
    sq.active = sq.active & queue_loaded ? queue_playing : 0;
    if (sq.count >= (sq.active ? 2 : 1))
        vr41xx_sound_play();
    if (!sq.active)
        wake_queue_interruptible(sq.sync_queue);
}

ssize_t fill_last_block(user_ptr<const char> data, size_t count)
{
    u8* block = sq.buffers[sq.rear];
    int used = sq.rear_size;
    ssize_t taken = dmasound_translate(data, count, block, used, sq.block_size - sq.rear_size);
    if (taken > 0) {
        // The size grows only once the samples are in place; outside a sync, the handler leaves a
        // last block that is not full alone until then.
        irq_guard guard;
        sq.rear_size = used;
    }
    return taken;
}

// Gives 0 once a block is free, or -EAGAIN or -EINTR.
int wait_for_free_block()
{
    scoped_waiter waiter(sq.action_queue, task_state::interruptible | task_state::exclusive);
    for (;;) {
        waiter.prepare();
        if (sq.count < sq.max_active)
            return 0;
        // Gets an idle DMA going, without which no interrupt would free a block. The handler wakes
        // writers when fewer than low_water blocks are left, and the sleep of at most a second
        // rechecks in any case.
        dmasound_queue_play();
        if (sq.open_flags & O_NONBLOCK)
            return -EAGAIN;
        waiter.sleep(HZ);
        if (signal_pending())
            return -EINTR;
    }
}

} // namespace

bool has_converter(int format)
{
    return converter_of(format) != nullptr;
}

// Makes the requested settings the running ones and sends the next load through start_speaker,
// which programs the rate. A change of speed takes effect that way.
void vr41xx_sound_init()
{
    sound.hard = sound.soft;
    vr41xx_first_block = true;
    set_bits(aiu::clock_mask, aiu::aiu_clock, true);
}

void vr41xx_sound_silence()
{
    // The DMA stops first and the clock goes last, after the other AIU registers are written. The
    // output interrupt stays masked until vr41xx_sound_play unmasks it.
    set_bits(aiu::dma_enable, aiu::output_dma, false);
    aiu::interrupt_status.write(aiu::acknowledge);
    mask_output();
    aiu::sequencer.write(0);
    {
        irq_guard guard;
        set_bits(giu::output_data, aiu::amplifier, false);
    }
    set_bits(aiu::speaker_control, aiu::speaker_on, false);
    set_bits(aiu::clock_mask, aiu::aiu_clock, false);
}

void dmasound_silence()
{
    // The clock switched on here goes off again in the next call; what remains is the copied
    // settings and the mark for a fresh speaker start.
    vr41xx_sound_init();
    vr41xx_sound_silence();
}

int dmasound_set_format(int code)
{
    // Zero only asks for the current format. An unknown code falls back to signed 8-bit, and the
    // returned code tells the caller so.
    if (code == 0)
        return sound.soft.format;
    int size;
    switch (code) {
    case AFMT_MU_LAW:
    case AFMT_A_LAW:
    case AFMT_U8:
    case AFMT_S8:
        size = 8;
        break;
    case AFMT_S16_LE:
    case AFMT_S16_BE:
    case AFMT_U16_LE:
    case AFMT_U16_BE:
        size = 16;
        break;
    default:
        code = AFMT_S8;
        size = 8;
        break;
    }
    sound.soft.format = code;
    sound.soft.size = size;
    // Changes made through dsp become the defaults of later openings, while those made through
    // audio end with it.
    if (sound.min_dev == dsp_kind) {
        sound.dsp.format = code;
        sound.dsp.size = size;
    }
    return code;
}

int dmasound_set_speed(int hz)
{
    if (hz < 0)
        return sound.soft.speed;
    sound.soft.speed = hz;
    vr41xx_sound_init();
    if (sound.min_dev == dsp_kind)
        sound.dsp.speed = hz;
    return hz;
}

int dmasound_set_stereo(int stereo)
{
    if (stereo < 0)
        return sound.soft.stereo;
    stereo = stereo ? 1 : 0;
    sound.soft.stereo = stereo;
    if (sound.min_dev == dsp_kind)
        sound.dsp.stereo = stereo;
    vr41xx_sound_init();
    return stereo;
}

void dmasound_queue_setup(int count, int size, u8** buffers)
{
    irq_guard guard;
    sq.max_count = sq.max_active = count;
    sq.block_size = size;
    sq.buffers = buffers;
    sq.count = 0;
    sq.front = 0;
    // The writer fills the block after `rear`, so -1 makes its first block 0, where `front` also
    // points.
    sq.rear = -1;
    sq.rear_size = 0;
    sq.syncing = false;
    sq.active = 0;
    sq.low_water = count / 4;
}

void dmasound_queue_play()
{
    vr41xx_sound_play();
}

ssize_t dmasound_write(file&, user_ptr<const char> data, size_t count, loff_t&)
{
    if (!count)
        return 0;
    size_t written = 0;
    ssize_t last = 0;
    // A reset leaves rear_size as it was, so `count` must be tested too, or the write would top up
    // a block that is no longer queued.
    if (sq.count > 0 && sq.block_size - sq.rear_size > 0) {
        last = fill_last_block(data, count);
        if (last <= 0)
            return last;
        written += last;
    }
    while (written < count) {
        if (int error = wait_for_free_block())
            return written ? ssize_t(written) : error;
        int block = (sq.rear + 1) % sq.max_count;
        int used = 0;
        last = dmasound_translate(user_ptr<const char>(data.address() + written), count - written,
                                  sq.buffers[block], used, sq.block_size);
        if (last <= 0)
            break;
        written += last;
        if (!used)
            break;
        // The block is converted with interrupts on and enters the ring only here. In unsigned
        // 8-bit mono, 3000 bytes make blocks of 1024, 1024 and 952 samples; the last has rear_size
        // 1904, and the next write adds up to 72 samples to it.
        irq_guard guard;
        sq.rear = block;
        sq.rear_size = used;
        sq.count++;
    }
    dmasound_queue_play();
    return last < 0 ? last : ssize_t(written);
}

int dmasound_queue_sync()
{
    int result = 0;
    // Lets the play routine load a last block that is not full, without which the ring would never
    // drain. `active` falls to 0 once nothing is left to load, and an empty ring returns at once.
    sq.syncing = true;
    dmasound_queue_play();
    {
        scoped_waiter waiter(sq.sync_queue, task_state::interruptible | task_state::exclusive);
        for (;;) {
            waiter.prepare();
            if (!sq.active)
                break;
            waiter.sleep(HZ);
            if (signal_pending()) {
                set_current_state(task_state::running);
                // A signal gives up the rest of the queue instead of leaving it to play on.
                dmasound_queue_reset();
                result = -EINTR;
                break;
            }
        }
    }
    sq.syncing = false;
    return result;
}

// Before the first open for writing there is no ring, and the front stays where it is.
void dmasound_queue_reset()
{
    dmasound_silence();
    irq_guard guard;
    sq.active = 0;
    sq.count = 0;
    // The next write goes to the block after `rear`, so `front` must wait there: with rear 63 of
    // 64 both come to 0.
    sq.front = sq.max_count ? (sq.rear + 1) % sq.max_count : 0;
}

int dmasound_alloc_buffers()
{
    if (buffers_exist)
        return 0;
    for (int i = 0; i < dmasound_nr_buffers; i++) {
        auto* memory = static_cast<u8*>(kmalloc(sound_block_size, MEM_KERNEL | MEM_DMA));
        uintptr_t start = address_of(memory);
        // Blocks must start on a 2 KB boundary. If the first try does not, twice the size always
        // holds an aligned block: memory ending in 0x400 gives a start ending in 0x800.
        if (memory && start % sound_block_size) {
            kfree(memory);
            memory = static_cast<u8*>(kmalloc(2 * sound_block_size, MEM_KERNEL | MEM_DMA));
            start = round_up(address_of(memory), uintptr_t(sound_block_size));
        }
        if (!memory) {
            allocated_blocks[i] = nullptr;
            // On failure the earlier blocks are given back and buffers_exist stays false, so a
            // later open begins anew.
            for (int j = 0; j < i; j++)
                kfree(allocated_blocks[j]);
            return -ENOMEM;
        }
        allocated_blocks[i] = memory;
        sound_block_addresses[i] = reinterpret_cast<u8*>(uncached_segment + virt_to_phys(start));
    }
    buffers_exist = true;
    return 0;
}

void dmasound_free_buffers()
{
    if (!buffers_exist)
        return;
    for (u8*& block : allocated_blocks) {
        kfree(block);
        block = nullptr;
    }
    buffers_exist = false;
}

bool vr41xx_sound_irq_init()
{
    // The unit is stopped and its pending interrupt acknowledged before the handler is installed.
    set_bits(aiu::dma_enable, aiu::output_dma, false);
    aiu::interrupt_status.write(aiu::acknowledge);
    vr41xx_sound_silence();
    return request_irq(sound_irq, dmasound_dma_intr, {}, "DMA sound", nullptr) == 0;
}
