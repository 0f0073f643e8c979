/*
 * Runs the machine in short slices and, after each, copies new kernel log text out of guest memory
 * and judges whether the kernel still gets on. Watches on the kernel's failure functions record
 * the first failure, with its time and backtrace, as it happens. The check after a slice then ends
 * the machine once the kernel has spun in place or run out of time. Kernel symbols are looked up
 * by name, and a feature whose symbols are missing is left out.
 */
#include <board/debug/kernel_monitor.h>
#include <board/host/source_lines.h>

namespace board {
namespace {

// Short enough that the kernel cannot fill its log ring between two looks.
constexpr u64 instructions_between_looks = 50'000;

// Longer than any wait with interrupts off, the restart's included, and than a panic needs to write the
// disks.
constexpr duration patience = 10s;

} // namespace

kernel_monitor::kernel_monitor(machine& handheld, const elf_file& image)
    : view(handheld.cpu, image), machine_(handheld), ring_(image.find("kernel_log_buffer")),
      ring_start_(image.find("log_ring_start")), ring_length_(image.find("log_ring_length"))
{
    watch_for("kernel_oops", ending::oops);
    watch_for("panic", ending::panic);
    // The symbol's address is itself the number: the bytes at the bottom of each stack that must
    // not be overwritten.
    if (const elf_file::symbol* size = image.find("task_record_size"))
        machine_.cpu.guard_stacks(kernel_stack_size, size->address);
}

void kernel_monitor::watch_for(std::string_view function, ending how)
{
    const elf_file::symbol* entry = view.image().find(function);
    if (!entry)
        return;
    machine_.cpu.watch(entry->address, [this, how] {
        // The first failure is kept, so an oops that goes on to panic is still reported as an
        // oops.
        if (doom_ != ending::none)
            return;
        doom_ = how;
        doomed_at_ = machine_.time.now();
        doomed_calls_ = view.backtrace();
    });
}

void kernel_monitor::run_until(duration limit)
{
    do {
        // At 50 ns an instruction, a slice is 50,000 × 50 ns = 2.5 ms.
        duration look = machine_.time.now() + instructions_between_looks * machine_.cpu.instruction_time();
        // A processor standing by writes no log, so the slice may stretch to the next event,
        // though not beyond `patience`.
        if (machine_.cpu.standing_by())
            look = std::max(look, std::min(machine_.time.next_due(), machine_.time.now() + patience));
        machine_.run_until(std::min(limit, look));
        read_log();
        check_progress();
    } while (machine_.ended() == ending::none && !machine_.paused() && machine_.time.now() < limit);
}

const std::string& kernel_monitor::log()
{
    read_log();
    return log_;
}

void kernel_monitor::read_log()
{
    if (!ring_ || !ring_start_ || !ring_length_)
        return;
    u32 start = view.try_word(ring_start_->address).value_or(0);
    u32 length = view.try_word(ring_length_->address).value_or(0);
    // The positions are running counts that may wrap, so their difference is taken as signed: from
    // 0xfffffff0 to 0x10 is 32 unread bytes.
    s32 unread = start + length - log_position_;
    // RAM that still holds its fill pattern, or a length larger than the ring, means that the
    // kernel has not set up its log yet.
    if (start == bus::ram_pattern || length > ring_->size || unread <= 0)
        return;

    size_t known = log_.size();
    if (u32(unread) > ring_->size) {
        log_ += "\n[the board missed some of the log]\n";
        // Skips to the oldest byte still in the ring: with 20,000 unread in a ring of 16,384, the
        // first 3,616 are lost.
        log_position_ += unread - ring_->size;
    }
    for (; log_position_ != start + length; log_position_++)
        log_ += view.read<char>(ring_->address + log_position_ % ring_->size);
    if (on_log)
        on_log(std::string_view(log_).substr(known));
    guard_boot_code();
}

void kernel_monitor::guard_boot_code()
{
    // Searches the whole log, since the message may arrive split between two looks. The flag keeps
    // `forbid_code`, which drops every shortcut, from being called again.
    if (boot_code_freed_ || !log_.contains("Freeing unused kernel memory"))
        return;
    boot_code_freed_ = true;
    const elf_file::symbol* begin = view.image().find("__init_begin");
    const elf_file::symbol* end = view.image().find("__init_end");
    if (begin && end)
        machine_.cpu.forbid_code({begin->address, end->address});
}

bool kernel_monitor::spinning_in_place() const
{
    constexpr u32 branch_to_itself = 0x1000ffff, jump = 0x08000000, jump_field = 0x03ffffff;
    // The restart address is that of the branch even when the processor was stopped in its delay
    // slot.
    u32 pc = machine_.cpu.restart_pc();
    if (!is_unmapped(pc))
        return false;
    u32 word = view.try_word(pc).value_or(0);
    // A jump holds the word address within its region: at 0x80001000 a jump to itself is
    // 0x08000400.
    return word == branch_to_itself || word == (jump | (pc / 4 & jump_field));
}

void kernel_monitor::check_progress()
{
    processor& cpu = machine_.cpu;
    duration now = machine_.time.now();
    bool deaf = !status::takes_interrupts(cpu.control(cop0::status));
    // Interrupts being on now, or one taken since the last look, counts as progress.
    if (!deaf || cpu.interrupts_taken() != interrupts_seen_) {
        interrupts_seen_ = cpu.interrupts_taken();
        last_progress_ = now;
    }
    if (doom_ != ending::none) {
        const elf_file::symbol* timeout = view.image().find("panic_timeout");
        // A `panic_timeout` of 5 allows 10 s on top of `patience`; a negative one adds nothing.
        duration until_restart = timeout ? std::max(view.read<s32>(timeout->address), 0) * 2s : 0s;
        if (spinning_in_place() || now - doomed_at_ > patience + until_restart)
            machine_.end(doom_);
    } else if (deaf && (spinning_in_place() || now - last_progress_ > patience)) {
        machine_.end(ending::hang);
    }
}

std::optional<int> kernel_monitor::least_stack_room() const
{
    // Without this symbol no stack was guarded, and the processor's figure would mean nothing.
    if (!view.image().find("task_record_size"))
        return std::nullopt;
    return machine_.cpu.least_stack_room();
}

std::string kernel_monitor::report() const
{
    const processor& cpu = machine_.cpu;
    std::string text = format("%s after %.6f s and %lu instructions\n", to_string(machine_.ended()),
                              std::chrono::duration<double>(machine_.time.now()).count(), cpu.instructions());
    if (cpu.halted() == processor::halt::no_vector)
        text += "an exception came before its vector was installed\n";
    // After an oops or panic the processor has moved on, so its registers are left out and the
    // backtrace saved at that moment is printed.
    if (doom_ == ending::none)
        text += format("status %08x  cause %08x  epc %08x  bad address %08x  sp %08x  ra %08x\n",
                       cpu.control(cop0::status), cpu.control(cop0::cause), cpu.control(cop0::epc),
                       cpu.control(cop0::bad_address), cpu.r[reg::sp], cpu.r[reg::ra]);
    for (u32 address : doom_ == ending::none ? view.backtrace() : doomed_calls_)
        text += format("  %08x  %s%s\n", address, view.image().describe(address).c_str(),
                       source_lines(view.image().path(), address).c_str());
    return text;
}

} // namespace board
