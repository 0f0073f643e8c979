// Which processor and machine the kernel runs on, and the text of /proc/cpuinfo.
#include "boot.h"
#include "cp0.h"
#include "entries.h"
#include "instruction.h"
#include <asm/delay.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/vr41xx.h>
#include <kavro/core/log.h>
#include <kavro/lib/format.h>

// Identifies the processor by matching its identification register against a table, picks a way to
// idle that suits it, and renders both as report text. The result of the match is kept in
// `cpu_type`, which the name lookup reads. The idle routine is kept in a function pointer, whose
// being null or not also answers the report's question about the wait instruction. `machine_group`
// and `machine_type` are only read here, as a pair of indexes into the name tables.
cpu cpu_type = cpu::unknown;
int machine_group;
int machine_type;

namespace {

// clang-format off
constexpr const char* cpu_names[] = {
    "unknown", "R2000", "R3000", "R3000A", "R3041", "R3051", "R3052", "R3081", "R3081E",
    "R4000PC", "R4000SC", "R4000MC", "R4200", "R4400PC", "R4400SC", "R4400MC", "R4600",
    "R6000", "R6000A", "R8000", "R10000",
    "R4300", "R4650", "R4700", "R5000", "R5000A", "R4640", "Nevada", "VR41XX", "R39XX",
};
// Names are looked up by the numeric value of `cpu`. This catches a missing or surplus name, but
// not two in the wrong order.
static_assert(array_size(cpu_names) == to_underlying(cpu::r39xx) + 1);

constexpr const char* unknown_machines[] = {"unknown"};
constexpr const char* jazz_machines[] = {"Acer PICA 61", "Mips Magnum 4000", "Olivetti M700"};
constexpr const char* digital_machines[] = {
    "unknown", "DECstation 2100/3100", "DECstation 5100", "DECstation 5000/200", "DECstation 5000/1xx",
    "Personal DECstation 5000/xx", "DECstation 5000/2x0", "DECstation 5400", "DECstation 5500",
    "DECstation 5800",
};
constexpr const char* arc_machines[] = {"Deskstation rPC44", "Deskstation Tyne"};
constexpr const char* sni_machines[] = {"RM200 PCI"};
constexpr const char* acn_machines[] = {"ACN"};
constexpr const char* sgi_machines[] = {"Indy"};
constexpr const char* cobalt_machines[] = {"Microserver 27"};
constexpr const char* ddb_machines[] = {"Vrc-5074"};
constexpr const char* baget_machines[] = {"BT23-201", "BT23-202"};
constexpr const char* vr41xx_machines[] = {
    "unknown", "Vadem Clio", "Casio E-105", "Zivure Divudedad", "Casio E-10", "Casio E-15",
    "NEC MobilePro 700", "NEC MobilePro 750C", "NEC MobilePro 770", "NEC MobilePro 800",
    "NEC MobileGear2 R300", "NEC MobileGear2 R320", "NEC MobileGear2 R430", "NEC MobileGear2 R500",
    "NEC MobileGear2 R510", "NEC MobileGear2 R520", "NEC MobileGear2 R530", "NEC MobileGear2 R700",
    "NEC Osprey", "NEC Eval Rev30", "Vadem Clio 1050", "Compaq Aero",
};
constexpr const char* r39xx_machines[] = {
    "unknown", "Philips Nino", "Sharp Mobilon", "Compaq 8XX/201X", "VTech Helio",
};

// Carries no count of its machines, so an index has to be known to fit the family it is used with.
struct machine_family {
    const char* name;
    const char* const* machines;
};

// Indexed by `machine_group`, so the order of the rows is significant.
constexpr machine_family machine_group_names[] = {
    {"unknown", unknown_machines}, {"Jazz", jazz_machines}, {"Digital", digital_machines},
    {"ARC", arc_machines}, {"SNI", sni_machines}, {"ACN", acn_machines}, {"SGI", sgi_machines},
    {"Cobalt", cobalt_machines}, {"NEC DDB", ddb_machines}, {"Baget", baget_machines},
    {"VR41XX", vr41xx_machines}, {"R39XX", r39xx_machines},
};
// clang-format on

struct known_processor {
    // Cannot equal a real revision, which is an eight-bit field and so lies between 0 and 255.
    static constexpr int any_revision = -1;

    u8 implementation;
    cpu type;
    int revision = any_revision;
};

// The first match wins, so a row for one revision must stand before the row that takes any
// revision of the same implementation.
BOOT_CONST constexpr known_processor known_processors[] = {
    {0x01, cpu::r2000},         {0x02, cpu::r3000a, 0x30}, {0x02, cpu::r3000},  {0x03, cpu::r6000},
    {0x04, cpu::r4400sc, 0x40}, {0x04, cpu::r4000sc},      {0x06, cpu::r6000a}, {0x09, cpu::r10000},
    {0x0c, cpu::vr41xx},        {0x10, cpu::r8000},        {0x20, cpu::r4600},  {0x21, cpu::r4700},
    {0x22, cpu::r39xx},         {0x23, cpu::r5000},        {0x28, cpu::nevada},
};

// Stays null on a processor for which no idle routine is chosen.
void (*cpu_wait_hook)();

void wait_r3081_halt()
{
    constexpr u32 halt_bit = 1u << 25;
    // Sets the one bit and keeps the rest. The same register number is `entry_lo1` elsewhere, so
    // this must run only on the processors it is chosen for.
    cp0::r3081_config::change(0, halt_bit);
}

void wait_instruction_idle()
{
    execute<wait_instruction>();
}

const char* yes_or_no(bool truth)
{
    return truth ? "yes" : "no";
}

void print_coherency_count(text_writer& out, char cache, u32 count)
{
    out.print("VCE%c exceptions\t\t: ", cache);
    if (has_vce)
        out.print("%d\n", count);
    else
        out.put("not available\n");
}

} // namespace

// An id whose low half is 0x0440 gives implementation 0x04 and revision 0x40, hence `r4400sc`;
// 0x0430 falls through to the next row, `r4000sc`. Without a match `cpu_type` keeps its earlier
// value.
BOOT_CODE void probe_cpu()
{
    u32 id = cp0::processor_id::read();
    int revision = bit_field(id, 0, 8);
    for (const known_processor& known : known_processors) {
        if (known.implementation == bit_field(id, 8, 8) &&
            (known.revision == revision || known.revision == known_processor::any_revision)) {
            cpu_type = known.type;
            return;
        }
    }
}

const char* cpu_name()
{
    // A type beyond the table is shown as entry 0, "unknown".
    size_t index = to_underlying(cpu_type);
    return cpu_names[index < array_size(cpu_names) ? index : 0];
}

BOOT_CODE void check_wait_instruction()
{
    using enum cpu;
    printk("Checking for 'wait' instruction... ");
    if (cpu_is(r3081, r3081e))
        cpu_wait_hook = wait_r3081_halt;
    else if (cpu_is(r4200, r4600, r4300, r4650, r4700, r5000, r4640, nevada))
        cpu_wait_hook = wait_instruction_idle;
    printk(cpu_wait_hook ? " available.\n" : " unavailable.\n");
}

// Fills `page`, which must have room for PAGE_SIZE bytes, and returns the length of the text. Both
// machine indexes must be valid, as they are used unchecked.
int format_cpuinfo(char* page)
{
    constexpr u32 mega = 1'000'000;
    u32 id = cp0::processor_id::read();
    const machine_family& group = machine_group_names[machine_group];

    text_writer out(page, PAGE_SIZE);
    out.put("cpu\t\t\t: MIPS\n");
    // The revision byte is split into two digits: 0x20 prints as V2.0.
    out.print("cpu model\t\t: %s V%d.%d\n", cpu_name(), bit_field(id, 4, 4), bit_field(id, 0, 4));
    out.print("system type\t\t: %s %s\n", group.name, group.machines[machine_type]);
    // The remainder is padded to six digits, so that 66,000,500 Hz reads 66.000500 and not 66.500.
    out.print("cpu_mhz\t\t\t: %d.%.6d\n", cpu_clock_hz() / mega, cpu_clock_hz() % mega);
    out.print("bus_mhz\t\t\t: %d.%.6d\n", bus_clock_hz() / mega, bus_clock_hz() % mega);
    out.print("BogoMIPS\t\t: %u.%02u\n", bogomips_hundredths() / 100, bogomips_hundredths() % 100);
    out.put("byteorder\t\t: little endian\n");
    out.print("unaligned accesses\t: %u\n", unaligned_access_count);
    out.print("wait instruction\t: %s\n", yes_or_no(cpu_wait_hook));
    out.print("microsecond timers\t: %s\n", yes_or_no(false));
    out.print("extra interrupt vector\t: %s\n", yes_or_no(has_interrupt_vector));
    out.print("hardware watchpoint\t: %s\n", yes_or_no(has_watch_regs));
    print_coherency_count(out, 'D', vced_count);
    print_coherency_count(out, 'I', vcei_count);
    return out.length();
}
