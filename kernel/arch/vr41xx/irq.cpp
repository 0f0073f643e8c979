// Interrupts: finding the source behind the processor's lines, running its handlers, and masking it.
//
// The masks and the chains of handlers change only with interrupts off.
#include "../cp0.h"
#include "../entries.h"
#include <asm/irq.h>
#include <asm/vr41xx.h>
#include <kavro/abi/errno.h>
#include <kavro/chardev/random.h>
#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <kavro/lib/format.h>
#include <kavro/memory/slab.h>

// Finds which source behind the processor's interrupt lines has fired and runs the handlers
// registered for it. The search goes from the lines to the control unit's two levels and on to the
// pins; the source found is masked while its chain runs and unmasked afterwards. Drivers join a
// chain through request_irq and leave through free_irq, the first to come unmasking the source and
// the last to go masking it. Every source has one number, which bank_of and bit_of turn into a
// mask register and a bit. Probing uses the same masks to see which idle source has fired.
u32 spurious_irq_count;

namespace {

// kstat.intr is indexed by interrupt number in dispatch_irq.
static_assert(irq_count == kstat_interrupt_count);

constexpr int control_unit_irq = 2;
constexpr int first_urgent_line = 3; // from the tick upwards, the lines go before the control unit
constexpr int cycle_counter_irq = 7;
constexpr int level1_tick_irq = first_level1_irq + 2; // the tick once more
constexpr int giu_cascade_irq = first_level1_irq + 8;
constexpr int no_irq = -1;

// Leaves out bit 2, which is level1_tick_irq: the tick is already taken from its own line.
constexpr u16 level1_sources = 0xfffb;
constexpr u16 level2_sources = 0xfffa;
constexpr u16 giu_low_sources = 0xfffb;

constexpr u32 probe_cookie = 0x12345678;
constexpr u32 probe_settle_ticks = HZ / 10;

// The masks form five banks of 16 bits. The first is the low half of Status, where the lines have the
// upper eight.
constexpr unsigned bank_count = 5;
constexpr register16 unit_masks[bank_count - 1] = {icu::level1_mask, icu::level2_mask, icu::giu_mask[0],
                                                   icu::giu_mask[1]};

constexpr unsigned bank_of(unsigned irq)
{
    // The 8 accounts for the lines sitting in the upper half of bank 0. Number 7 gives 15 / 16 = 0
    // and number 8 gives 16 / 16 = 1, the first bit of the next bank.
    return (irq + 8) / 16;
}

constexpr u16 bit_of(unsigned irq)
{
    // Number 2 gives bit 10 of Status, number 10 gives 18 % 16, bit 2 of bank 1.
    return 1u << (irq + 8) % 16;
}

slist<irqaction, &irqaction::next> irq_action_table[irq_count];
u16 probe_saved_masks[bank_count];

u16 read_mask(unsigned bank)
{
    return bank == 0 ? read_status() & status_interrupt_mask : unit_masks[bank - 1].read();
}

void write_mask(unsigned bank, u16 mask)
{
    if (bank == 0)
        cp0::status::change(status_interrupt_mask, mask & status_interrupt_mask);
    else
        unit_masks[bank - 1].write(mask);
}

void mask_source(unsigned irq)
{
    // Reads, changes and writes back, so an interrupt in between that changed the same bank would
    // have its change lost.
    write_mask(bank_of(irq), read_mask(bank_of(irq)) & ~bit_of(irq));
}

// A pin that holds its interrupt would fire again at once.
void unmask_source(unsigned irq)
{
    if (irq >= first_giu_irq) {
        // 0 for the first sixteen pins and 1 for the rest. The pin registers have the same bit
        // order as the mask banks, so bit_of serves both.
        unsigned half = bank_of(irq) - bank_of(first_giu_irq);
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): the pins are the last 32 sources
        if (giu::hold_select[half].read() & bit_of(irq))
            giu::interrupt_status[half].write(bit_of(irq));
    }
    write_mask(bank_of(irq), read_mask(bank_of(irq)) | bit_of(irq));
}

int lowest_of(u32 pending, int first_irq)
{
    // With pending 0x14 and first_irq 8 the lowest bit is 2, and the result is 10. Zero is tested
    // first because it has no lowest bit.
    return pending ? first_irq + lowest_bit(pending) : no_irq;
}

int pending_pin()
{
    // Status is combined with the mask here and for the other units. A source masked by
    // dispatch_irq can still be asserted, and would otherwise be found again while its handler
    // runs.
    u32 low = icu::giu_status[0].read() & icu::giu_mask[0].read();
    u32 high = icu::giu_status[1].read() & icu::giu_mask[1].read();
    return lowest_of(high << 16 | low, first_giu_irq);
}

int pending_unit()
{
    int irq =
        lowest_of(icu::level1_status.read() & level1_sources & icu::level1_mask.read(), first_level1_irq);
    // The lowest bit wins, so level 1 sources below the cascade go before the pins and those above
    // it wait.
    if (irq == giu_cascade_irq)
        return pending_pin();
    if (irq != no_irq)
        return irq;
    return lowest_of(icu::level2_status.read() & level2_sources & icu::level2_mask.read(), first_level2_irq);
}

int pending_source()
{
    u32 lines = (cp0::cause::read() & read_status() & status_interrupt_mask) >> 8;
    if (u32 urgent = lines >> first_urgent_line)
        return lowest_of(urgent, first_urgent_line);
    return lines & 1u << control_unit_irq ? pending_unit() : lowest_of(lines, 0);
}

void run_handlers(unsigned irq, exception_frame& interrupted)
{
    // The first record decides for the whole chain, which can_share makes valid by refusing to mix
    // fast and slow handlers. The chain must not be empty.
    if (!irq_action_table[irq].first()->flags.has(irq_flag::fast))
        irq_enable();
    flags<irq_flag> seen;
    for (irqaction& action : irq_action_table[irq]) {
        seen |= action.flags;
        action.handler(irq, action.dev_id, interrupted);
    }
    if (seen.has(irq_flag::sample_randomness))
        add_interrupt_randomness(irq);
    // The caller goes on to change the mask, which needs interrupts off, and a slow or careless
    // handler may have left them on.
    irq_disable();
}

// A source without a handler stays masked, which is how a probe sees that it fired.
void dispatch_irq(unsigned irq, exception_frame& interrupted)
{
    irq_nesting++;
    kstat.intr[irq]++;
    // Masked before the handlers run, because they may run with interrupts on and a source still
    // asserted would come straight back in.
    mask_source(irq);
    if (!irq_action_table[irq].empty()) {
        run_handlers(irq, interrupted);
        unmask_source(irq);
    }
    irq_nesting--;
}

// Both must agree to share, and their fast flags must be equal: a fast shared handler and a slow
// shared one are refused.
bool can_share(const irqaction& first, const irqaction& another)
{
    return (first.flags & another.flags).has(irq_flag::shared) &&
           !(first.flags ^ another.flags).has(irq_flag::fast);
}

} // namespace

void handle_interrupt(exception_frame& frame)
{
    if (int irq = pending_source(); irq != no_irq)
        dispatch_irq(irq, frame);
    else
        spurious_irq_count++;
}

void disable_irq(unsigned irq)
{
    irq_guard guard;
    if (irq < irq_count)
        mask_source(irq);
}

void enable_irq(unsigned irq)
{
    irq_guard guard;
    if (irq < irq_count)
        unmask_source(irq);
}

int install_irq_action(unsigned irq, irqaction& action)
{
    // Done before the guard, so any setup for randomness happens with interrupts as the caller had
    // them.
    if (action.flags.has(irq_flag::sample_randomness))
        rand_alloc_irq_state(irq);

    irq_guard guard;
    // Checking the first record is enough, since those behind it were admitted by the same test.
    // The action is linked in, not copied, so it must live as long as it stays in the chain.
    const irqaction* first = irq_action_table[irq].first();
    if (first && !can_share(*first, action))
        return -EBUSY;
    irq_action_table[irq].push_back(action);
    // Only the first handler unmasks; one that joins later leaves the mask alone, even if
    // disable_irq has set it.
    if (!first)
        unmask_source(irq);
    return 0;
}

int request_irq(unsigned irq, irq_handler* handler, flags<irq_flag> how, const char* name, void* dev_id)
{
    if (irq >= irq_count || !handler)
        return -EINVAL;
    irqaction* action = kmalloc_object<irqaction>(MEM_KERNEL);
    if (!action)
        return -ENOMEM;
    *action = {.handler = handler, .flags = how, .name = name, .dev_id = dev_id};
    // The record belongs to the chain only on success; on failure it is freed here.
    int error = install_irq_action(irq, *action);
    if (error)
        kfree(action);
    return error;
}

void free_irq(unsigned irq, void* dev_id)
{
    if (irq >= irq_count) {
        printk("Error - trying to free invalid IRQ %d\n", irq);
        return;
    }
    irq_guard guard;
    // dev_id alone identifies the record and the first match goes, so drivers sharing a source
    // need different ones. If none matches, nothing changes.
    irqaction* action =
        irq_action_table[irq].remove_first([&](irqaction& one) { return one.dev_id == dev_id; });
    if (!action)
        return;
    if (irq_action_table[irq].empty())
        mask_source(irq);
    // The record goes back to the allocator, so this must not be used on the static records that
    // vr41xx_irq_init installs.
    kfree(action);
}

// Afterwards a saved bit is 0 only for a source that the probe has unmasked and that has kept quiet.
u32 probe_irq_on()
{
    for (unsigned bank = 0; bank < bank_count; bank++)
        probe_saved_masks[bank] = read_mask(bank);
    // Stops before 0, because probe_irq_off returns 0 for nothing found. Sources that have a
    // handler are left alone.
    for (int irq = irq_count - 1; irq > 0; irq--) {
        if (irq != cycle_counter_irq && irq_action_table[irq].empty())
            enable_irq(irq);
    }
    // Waits a tenth of a second for noisy sources to fire and be masked by dispatch_irq. The
    // caller needs interrupts on, or jiffies stands still and the loop does not end.
    for (u32 end = jiffies + probe_settle_ticks; time_before(jiffies, end);) {
    }
    // An idle source starts with saved bit 0. If it stays quiet it is still unmasked, and the bit
    // remains 0; if it fired it is masked again, and the bit becomes 1, which keeps it out of the
    // result.
    for (unsigned bank = 0; bank < bank_count; bank++)
        probe_saved_masks[bank] |= ~read_mask(bank);
    return probe_cookie;
}

int probe_irq_off(u32 cookie)
{
    // A wrong cookie is only logged. The saved masks are a single shared copy, so probes must not
    // overlap.
    if (cookie != probe_cookie)
        printk("Bad IRQ probe detected\n");

    u16 quiet[bank_count];
    {
        irq_guard guard;
        for (unsigned bank = 0; bank < bank_count; bank++) {
            u16 live = read_mask(bank);
            // Masks the sources that the probe opened, whose saved bit is 0, and keeps those that
            // were open before. In quiet a bit is 0 only if the source was still open after
            // probe_irq_on and has been masked since, which means that it fired.
            write_mask(bank, live & probe_saved_masks[bank]);
            quiet[bank] = live | probe_saved_masks[bank];
        }
    }
    int found = 0;
    for (int irq = irq_count - 1; irq > 0; irq--) {
        // One source gives its number and several give a negative one: if 20 and 12 fired, found
        // goes from 20 to -12.
        if (!(quiet[bank_of(irq)] & bit_of(irq)))
            found = found == 0 ? irq : -irq;
    }
    return found;
}

int format_interrupts(char* page)
{
    text_writer out(page, PAGE_SIZE);
    for (int irq = 0; irq < irq_count; irq++) {
        const irqaction* first = irq_action_table[irq].first();
        // Sources without a handler are left out, even if they have been counted.
        if (!first)
            continue;
        out.print("%2d: %8d %c %s", irq, kstat.intr[irq], first->flags.has(irq_flag::fast) ? '+' : ' ',
                  first->name);
        for (const irqaction* other = first->next; other; other = other->next)
            out.print(",%s %s", other->flags.has(irq_flag::fast) ? " +" : "", other->name);
        out.put('\n');
    }
    return out.length();
}

BOOT_CODE void vr41xx_irq_init()
{
    // The entry is set before install_irq_action unmasks anything. It must come after
    // install_trap_vectors, which would reset the table.
    set_exception_vector(exception_code::interrupt, vr41xx_irq_entry);

    static constexpr register16 all_masks[] = {
        icu::level1_mask, icu::level2_mask,       icu::touch_mask,  icu::audio_mask,    icu::keyboard_mask,
        icu::giu_mask[0], icu::debug_serial_mask, icu::giu_mask[1], icu::infrared_mask,
    };
    // Five of these nine registers are not in unit_masks, so enable_irq cannot open them again.
    for (register16 mask : all_masks)
        mask.write(0);
    // Only pins that are inputs may interrupt: an output_select of 0x0003 gives 0xfffc, and 0xfff8
    // once bit 2 is taken out.
    giu::interrupt_enable[0].write(~giu::output_select[0].read() & giu_low_sources);
    giu::interrupt_enable[1].write(~giu::output_select[1].read());

    // These numbers are never dispatched. Their records keep them unmasked and out of other hands.
    static constinit irqaction cascade_irq_action = {.flags = irq_flag::fast, .name = "cascade"};
    static constinit irqaction reserved_irq_action = {.flags = irq_flag::fast, .name = "reserved"};
    // One record can stand in several chains because it lacks the shared flag: can_share lets
    // nothing be linked behind it, so its next pointer is never needed.
    install_irq_action(control_unit_irq, cascade_irq_action);
    install_irq_action(giu_cascade_irq, cascade_irq_action);
    install_irq_action(level1_tick_irq, reserved_irq_action);
    install_irq_action(first_level2_irq, reserved_irq_action);
}
