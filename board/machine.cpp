/*
 * Wires the units together, puts an image and its arguments into RAM, and runs the processor in
 * turn with the timeline's due actions. The run loop leaves on the first recorded ending, on a
 * pause or at the time limit. Endings come from the processor's halts or from callers of end, and
 * once one is recorded run_until does nothing more.
 */
#include <board/machine.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace board {
namespace {

ending ending_for(processor::halt why)
{
    switch (why) {
    case processor::halt::none:
        return ending::none;
    case processor::halt::hibernating:
        return ending::powered_off;
    case processor::halt::reset:
        return ending::restart;
    case processor::halt::no_vector:
        return ending::hang;
    case processor::halt::forbidden_code:
        return ending::freed_code;
    case processor::halt::stack_overflow:
        return ending::stack_overflow;
    }
    std::abort();
}

} // namespace

// The names stand in the order of the enum ending, whose value is the index; a new ending needs
// its name at the same place.
const char* to_string(ending how)
{
    constexpr const char* names[] = {
        "still running",
        "powered off",
        "restart",
        "power cut",
        "oops",
        "panic",
        "hang",
        "kernel stack overflow",
        "execution of freed boot code",
    };
    return names[int(how)];
}

// Members are built in the order of their declaration, and later units take references to earlier
// ones, so that order matters. The callback given to the system unit must not run during
// construction, because ending_ is only set up after the units.
machine::machine(const machine_options& options)
    : memory(options.ram_megabytes * MB), cpu(memory, time, options.cpu), interrupts(memory, cpu),
      pins(memory, interrupts), clock(memory, time, interrupts, options.start_time),
      system(memory, time, interrupts, options.system, [this] { end(ending::restart); }), card_socket(memory),
      serial(memory, time, interrupts), ide0(memory, time, pins, ide0_ports, second_drive_pin),
      ide1(memory, time, pins, ide1_ports, card_pin), screen(memory), touch(memory, time, interrupts, system),
      audio(memory, time, interrupts, system)
{}

// The arguments lie between the exception vectors and the image. Zero-initialised data is the image's to
// clear.
void machine::load(const elf_file& image, const std::vector<std::string>& arguments)
{
    constexpr u32 vectors_end = 0x400;
    constexpr address_range argument_area{vectors_end, page_size};
    std::span<u8> ram = memory.ram();
    for (const elf_file::segment& segment : image.segments()) {
        // Drops the window bits: 0x80002000 becomes offset 0x2000 in RAM.
        u32 physical = segment.address & segment_mask;
        // The sum is made in 64 bits, so that a huge segment cannot wrap round and pass.
        if (!is_unmapped(segment.address) || physical + u64(segment.size) > ram.size())
            throw std::runtime_error(
                format("%s does not fit into this machine's memory", image.path().c_str()));
        if (argument_area.overlaps({physical, physical + segment.size}))
            throw std::runtime_error(format("%s overlaps the loader's arguments at %#x", image.path().c_str(),
                                            argument_area.begin));
        std::ranges::copy(segment.bytes, &ram[segment.address & segment_mask]);
    }

    std::vector<std::string> words{"loader"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<u32> pointers;
    // The pointer table comes first, the strings behind it. With one argument there are two words
    // and a closing null, 12 bytes, so "loader" lies at 0x40c and the next string at 0x413.
    u32 place = argument_area.begin + 4 * (words.size() + 1);
    for (const std::string& word : words) {
        // The terminating zero lands at this sum, so it must lie below the end. A table too large
        // for the area is caught here as well, before anything is written.
        if (place + word.size() >= argument_area.end)
            throw std::runtime_error("the boot options are too long");
        std::memcpy(&ram[place], word.c_str(), word.size() + 1);
        pointers.push_back(cached_segment + place);
        place += word.size() + 1;
    }
    pointers.push_back(0);
    std::memcpy(&ram[argument_area.begin], pointers.data(), 4 * pointers.size());

    // The entry point gets the count, "loader" included, in a0 and the table's address in a1.
    cpu.r[reg::a0] = words.size();
    cpu.r[reg::a1] = cached_segment + argument_area.begin;
    cpu.jump(image.entry());
}

void machine::run_until(duration limit)
{
    // A pause asked for before this call is forgotten.
    pausing_ = false;
    while (ending_ == ending::none && !pausing_ && time.now() < limit) {
        cpu.run(limit);
        if (cpu.halted() != processor::halt::none)
            end(ending_for(cpu.halted()));
        // Skipped after an ending, so that no further due action runs in a machine that has ended.
        if (ending_ == ending::none)
            time.run_due();
    }
}

void machine::pause()
{
    pausing_ = true;
    cpu.yield();
}

// A power cut after an oops still leaves oops as the ending.
void machine::end(ending how)
{
    if (ending_ == ending::none)
        ending_ = how;
    cpu.yield();
}

void machine::set_bus_error(address_range physical)
{
    memory.set_faulty(physical);
    cpu.forget_shortcuts();
}

} // namespace board
