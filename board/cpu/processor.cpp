// The run loop and exceptions.

#include <board/cpu/interpreter.h>

#include <algorithm>

namespace board {
namespace {

constexpr u32 reset_physical = 0x1fc00000;

// Sizes are powers of two from 1 KB: a size field of 4 gives KB << 4, or 16 KB, and a field of 3
// gives 8 KB. The line bit doubles the shortest line.
cache make_cache(std::span<u8> ram, u32 value, unsigned size_shift, unsigned line_bit)
{
    return cache(ram, KB << (value >> size_shift & config::size_field),
                 config::shortest_line << (value >> line_bit & 1));
}

} // namespace

// `watched_pages_` takes its size from `code_`, so `code_` has to stay declared before it in the
// class. The program counter remains 0 until `jump` sets it.
processor::processor(bus& memory, timeline& time, const processor_options& options)
    : bus_(memory), time_(time), instruction_time_(options.instruction_time),
      code_(memory.ram().size() / page_size), watched_pages_(code_.size())
{
    control_[cop0::processor_id] = options.processor_id;
    control_[cop0::config] = options.config;
    control_[cop0::random] = tlb::size - 1;
    set_status(status::boot_vectors);
    if (options.model_caches) {
        instruction_cache_ = make_cache(memory.ram(), options.config, config::instruction_size_shift,
                                        config::instruction_line_bit);
        data_cache_ =
            make_cache(memory.ram(), options.config, config::data_size_shift, config::data_line_bit);
    }
}

void processor::run(duration limit)
{
    yielding_ = false;
    while (!yielding_ && halt_ == halt::none) {
        // Worked out afresh each time round, because what ran may have changed when the next event
        // is due.
        duration left = std::min(limit, time_.next_due()) - time_.now();
        if (left <= 0ns)
            return;
        if (interrupt_requested()) {
            // A requested interrupt ends the standby even when the status register keeps it from
            // being taken; execution then just goes on.
            standing_by_ = false;
            if (status::takes_interrupts(control_[cop0::status])) {
                interrupts_taken_++;
                raise(exception::interrupt);
            }
        }
        if (standing_by_)
            time_.advance(left);
        else if (data_cache_ || on_step)
            execute_carefully();
        else
            execute((left - 1ns) / instruction_time_ + 1);
    }
}

void processor::execute(s64 budget)
{
    if (const auto* known = view_->fetches.find(pc_, 4))
        return run_page(*this, *known->target, budget);
    std::optional<translation> where = translate(pc_, 4, access::fetch);
    // The failed translation has already moved the program counter to the exception vector. The
    // attempt still costs one instruction of time.
    if (!where)
        return retire(1);
    if (code_page* page = find_code(*where))
        return run_page(*this, *page, budget);
    execute_carefully();
}

void processor::execute_carefully()
{
    if (on_step) {
        on_step();
        // Nothing has been fetched yet, so the next `run` calls `on_step` again for the same
        // instruction.
        if (yielding_)
            return;
    }
    std::optional<translation> where = translate(pc_, 4, access::fetch);
    if (!where)
        return retire(1);
    if (forbidden_.contains(pc_))
        halt_ = halt::forbidden_code;
    else if ((where->physical & ~page_mask) == reset_physical)
        halt_ = where->physical == reset_physical ? halt::reset : halt::no_vector;
    if (halt_ != halt::none)
        return;

    u32 frame = where->physical / page_size;
    // The page flag spares most instructions the hash lookup. The watch itself is matched on the
    // full virtual address, and its action comes before the fetch.
    if (frame < watched_pages_.size() && watched_pages_[frame])
        if (auto found = watches_.find(pc_); found != watches_.end())
            found->second();
    if (std::optional<u32> word = read(pc_, *where, 4, access::fetch))
        run_word(*this, *word);
    else
        retire(1);
}

void processor::retire(s64 count)
{
    instructions_ += count;
    time_.advance(count * instruction_time_);
}

void processor::jump(u32 address)
{
    pc_ = address;
    next_pc_ = address + 4;
    in_delay_slot_ = false;
}

void processor::step_over()
{
    jump(next_pc_);
}

void processor::set_interrupt_lines(u8 lines)
{
    u32& value = control_[cop0::cause];
    // Replaces the hardware lines and keeps the software ones. Bits 0 and 1 of `lines` should be
    // clear, as they would be merged into the software lines.
    value = (value & (~cause::lines | cause::software_lines)) | lines << cause::lines_shift;
}

// Returns false, which is what an instruction that did not complete returns.
bool processor::raise(exception code, u32 vector)
{
    constexpr u32 boot_vector_base = uncached_segment + reset_physical + 0x200;
    u32& why = control_[cop0::cause];
    u32 state = control_[cop0::status];
    // An exception inside a handler keeps the first one's return address and delay slot flag, and
    // goes to the general vector even if it asked for refill.
    if (state & status::exception_level) {
        vector = general_vector;
    } else {
        // In a delay slot this is the branch, so that it runs again: a fault at 0x80001004 then
        // records 0x80001000.
        control_[cop0::epc] = restart_pc();
        set_bits(why, cause::delay_slot, in_delay_slot_);
    }
    why = (why & ~(cause::code | cause::coprocessor)) | u32(code) << cause::code_shift;
    set_status(state | status::exception_level);
    jump((state & status::boot_vectors ? boot_vector_base : cached_segment) + vector);
    return false;
}

bool processor::raise_unusable(unsigned coprocessor)
{
    raise(exception::coprocessor_unusable);
    // Has to follow `raise`, which clears the coprocessor field.
    control_[cop0::cause] |= coprocessor << cause::coprocessor_shift;
    return false;
}

// A vector that holds no instruction would raise this for ever, and hide the exception that led there.
bool processor::raise_reserved()
{
    if (pc_ != cached_segment + refill_vector && pc_ != cached_segment + general_vector)
        return raise(exception::reserved_instruction);
    halt_ = halt::no_vector;
    return false;
}

void processor::watch(u32 address, std::function<void()> action)
{
    u32 physical = address & segment_mask;
    // `at` throws for an address outside RAM, so only code in RAM can be watched.
    watched_pages_.at(physical / page_size) = true;
    overwrite_code(physical);
    // A second watch on the same address runs after the earlier ones instead of replacing them.
    if (std::function<void()>& earlier = watches_[address])
        earlier = [first = std::move(earlier), action] { first(), action(); };
    else
        earlier = std::move(action);
}

void processor::forbid_code(address_range range)
{
    forbidden_ = range;
    // Without this, a fetch shortcut made earlier would lead straight into the range and skip the
    // test in `find_code`.
    forget_shortcuts();
}

void processor::guard_stacks(u32 size, u32 reserved)
{
    // `size` must be a power of two for this mask to work.
    stack_mask_ = size - 1;
    stack_reserved_ = reserved;
    least_stack_room_ = size - reserved;
}

void processor::note_stack_room(s32 room)
{
    least_stack_room_ = room;
    if (room < 0)
        halt_ = halt::stack_overflow;
}

} // namespace board
