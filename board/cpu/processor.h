// The VR41xx core: MIPS II integer instructions, coprocessor 0, the TLB and, on request, the caches.
//
// There are two ways to execute. The swift one runs decoded pages and touches memory through shortcuts; for
// anything unusual it settles the program counter and calls one of the member functions here. The careful one
// fetches and decodes a single instruction, and serves the cache model and whoever watches every step. Both
// use the same handlers and give the same run.
#pragma once

#include <board/bus.h>
#include <board/cpu/cache.h>
#include <board/cpu/instruction.h>
#include <board/cpu/tlb.h>
#include <board/timeline.h>

#include <memory>
#include <unordered_map>

namespace board {

namespace reg {
enum : unsigned { v0 = 2, v1, a0, a1, a2, a3, gp = 28, sp, fp, ra };
}

struct processor_options {
    duration instruction_time = 50ns;
    bool model_caches = false;
    u32 processor_id = 0x0c50;
    u32 config = 0x000218c3; // no secondary cache; 16 KB for instructions, 8 KB for data, 16-byte lines
};

class processor : pinned {
public:
    // Why the processor cannot go on.
    enum class halt { none, hibernating, reset, no_vector, forbidden_code, stack_overflow };

    processor(bus& memory, timeline& time, const processor_options& options);

    // Runs until `limit`, the next event, a halt or a call of `yield`, whichever comes first.
    void run(duration limit);
    void yield() { yielding_ = true; }
    void jump(u32 address);

    // The hardware interrupt lines, as bits 2 to 7.
    void set_interrupt_lines(u8 lines);

    u32 pc() const { return pc_; }
    u32 restart_pc() const { return in_delay_slot_ ? pc_ - 4 : pc_; }
    bool in_delay_slot() const { return in_delay_slot_; }
    u32 control(unsigned number) const;
    bool user_mode() const { return status::is_user(control_[cop0::status]); }
    bool standing_by() const { return standing_by_ && !interrupt_requested(); }
    halt halted() const { return halt_; }
    u64 instructions() const { return instructions_; }
    duration instruction_time() const { return instruction_time_; }
    u64 interrupts_taken() const { return interrupts_taken_; }

    std::array<u32, instruction::discarded + 1> r{};
    u32 hi = 0;
    u32 lo = 0;

    // A debugger's view of memory: no exceptions, no devices, no trace in the caches.
    std::optional<u32> physical_address(u32 address) const;
    std::optional<u8> peek_physical(u32 physical);
    bool poke_physical(u32 physical, u8 value);

    // Accesses on behalf of the current instruction. One that fails has raised its exception.
    std::optional<u32> load(u32 address, unsigned size);
    bool store(u32 address, unsigned size, u32 value);

    // Needed after a change to what the bus answers.
    void forget_shortcuts();

    // While set, `break` with this code calls `on_host_call` and raises nothing. The call returns false if a
    // load or store failed: the instruction then runs again after the exception.
    static constexpr u32 host_call_code = 0xb0a7d;
    std::function<bool()> on_host_call;

    // Called before each instruction, at a great cost in speed. It may `yield`: the instruction then waits.
    std::function<void()> on_step;

    // Calls `action` whenever the instruction at an unmapped address is about to run.
    void watch(u32 address, std::function<void()> action);

    // Executing in these whole pages halts the processor.
    void forbid_code(address_range range);

    // Kernel stacks are aligned blocks of `size` bytes; growing into the first `reserved` halts the
    // processor.
    void guard_stacks(u32 size, u32 reserved);
    s32 least_stack_room() const { return least_stack_room_; }

private:
    friend struct interpreter;
    enum class access { fetch, load, store };

    struct translation {
        u32 physical;
        bool cached = false;
        bool whole_page = true;
    };

    // The shortcuts of one privilege level. A data target is added to the virtual address.
    struct view {
        shortcuts<uintptr_t> loads;
        shortcuts<uintptr_t> stores;
        shortcuts<code_page*> fetches;
    };

    // processor.cpp
    void execute(s64 budget);
    void execute_carefully();
    void retire(s64 count);
    void step_over();
    bool interrupt_requested() const { return control_[cop0::cause] & control_[cop0::status] & cause::lines; }
    bool raise(exception code, u32 vector = general_vector);
    bool raise_unusable(unsigned coprocessor);
    bool raise_reserved();
    void note_stack_room(s32 room);

    // control.cpp
    bool may_control();
    void set_control(unsigned number, u32 value);
    void set_status(u32 value);
    bool operate(u32 function);
    void read_tlb();
    void write_tlb(unsigned index);
    void probe_tlb();
    void return_from_exception();
    bool operate_cache(unsigned operation, u32 address);

    // memory.cpp
    std::optional<translation> translate(u32 address, unsigned size, access kind);
    std::optional<translation> translate_mapped(u32 address, access kind);
    void raise_tlb(exception code, u32 address, u32 vector);
    std::optional<u32> read(u32 address, translation where, unsigned size, access kind);
    code_page* find_code(translation where);
    void begin_using(code_page& page);
    bool overwrite_code(u32 physical);
    void forget_shortcuts(unsigned tlb_index);

    static constexpr u32 refill_vector = 0x000;
    static constexpr u32 general_vector = 0x180;

    // Only true between runs of the swift way, which keeps them as pointers.
    u32 pc_ = 0;
    u32 next_pc_ = 4;
    bool in_delay_slot_ = false;

    // The state of the swift way.
    view* view_ = nullptr;
    code_page* page_ = nullptr;
    const instruction* origin_ = nullptr; // the instruction at `origin_address_`
    u32 origin_address_ = 0;
    u32 jump_target_ = 0;
    s64 branch_budget_ = 0; // the budget of the latest branch, by which its delay slot is known
    s64 settled_budget_ = 0;
    u32 stack_mask_ = 0;
    s32 stack_reserved_ = 0;
    s32 least_stack_room_ = INT32_MIN;

    std::array<u32, 32> control_{};
    tlb tlb_;
    u32 entries_with_shortcuts_ = 0;
    bool standing_by_ = false;
    bool yielding_ = false;
    halt halt_ = halt::none;
    u64 instructions_ = 0;
    u64 interrupts_taken_ = 0;

    bus& bus_;
    timeline& time_;
    duration instruction_time_;
    std::optional<cache> instruction_cache_;
    std::optional<cache> data_cache_;
    std::vector<std::unique_ptr<code_page>> code_; // by page of RAM
    std::unordered_map<u32, std::function<void()>> watches_;
    std::vector<bool> watched_pages_;
    address_range forbidden_;
    std::array<view, 2> views_; // kernel, user
};

} // namespace board
