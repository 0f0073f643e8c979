// What each instruction does. A handler ends by jumping to the next one, so a run is one chain of tail calls
// with its whole state in the host's registers. It returns only when the budget is spent or something unusual
// has happened, and then with the processor's program counter settled.
#pragma once

#include <board/cpu/processor.h>

#include <cstring>

#define HANDLER(name) void name(processor& cpu, const instruction* self, const instruction* next, s64 budget)
#define CONTINUE_IN(function) [[clang::musttail]] return function(cpu, self, next, budget)

// Completes the instruction; `first` runs next, and then `second`.
#define GO_ON(first, second)                                                                                 \
    do {                                                                                                     \
        const instruction* after = (second);                                                                 \
        self = (first);                                                                                      \
        next = after;                                                                                        \
        if (--budget == 0) [[unlikely]]                                                                      \
            CONTINUE_IN(settle);                                                                             \
        CONTINUE_IN(self->run);                                                                              \
    } while (false)
#define NEXT() GO_ON(next, next + 1)

namespace board {

struct interpreter {
    using operation = u32 (*)(u32, u32);
    using condition = bool (*)(u32, u32);

    // An instruction's unusual part. It returns false if it has set the program counter itself.
    using action = bool (*)(processor&, instruction);

    enum class operand { t, immediate };

    struct branch_kind {
        bool likely = false;
        bool links = false;
    };

    // Stands for the instruction at `jump_target_`, which can only be looked up after the delay slot.
    static const instruction far_target;

    static u32 address_of(const processor& cpu, const instruction* which)
    {
        return which == &far_target ? cpu.jump_target_ : cpu.origin_address_ + u32(which - cpu.origin_) * 4;
    }

    template <operand Which>
    static u32 second(const processor& cpu, const instruction& op)
    {
        return Which == operand::t ? cpu.r[op.t] : op.immediate;
    }

    static u32 effective_address(const processor& cpu, const instruction& op)
    {
        return cpu.r[op.s] + op.immediate;
    }

    // Leaving and entering the chain.

    [[gnu::noinline]] static HANDLER(settle)
    {
        cpu.pc_ = address_of(cpu, self);
        cpu.next_pc_ = self == &far_target ? cpu.pc_ + 4 : address_of(cpu, next);
        cpu.in_delay_slot_ = cpu.branch_budget_ == budget + 1;
        cpu.retire(cpu.settled_budget_ - budget);
        cpu.settled_budget_ = budget;
    }

    static void enter(processor& cpu, const instruction* first, s64 budget)
    {
        cpu.settled_budget_ = budget;
        cpu.jump_target_ = cpu.next_pc_;
        cpu.branch_budget_ = cpu.in_delay_slot_ ? budget + 1 : 0;
        first->run(cpu, first, cpu.in_delay_slot_ ? &far_target : first + 1, budget);
    }

    static const instruction* open_page(processor& cpu, code_page& page, u32 address)
    {
        cpu.page_ = &page;
        cpu.origin_ = page.code.data();
        cpu.origin_address_ = address & ~page_mask;
        return &page.code[address % page_size / 4];
    }

    static HANDLER(reach_far_target)
    {
        const auto* known = cpu.view_->fetches.find(cpu.jump_target_, 4);
        if (!known) [[unlikely]]
            CONTINUE_IN(settle);
        self = open_page(cpu, *known->target, cpu.jump_target_);
        next = self + 1;
        CONTINUE_IN(self->run);
    }

    template <action Action>
    [[gnu::noinline]] static HANDLER(unusual)
    {
        settle(cpu, self, next, budget);
        if (Action(cpu, *self))
            cpu.step_over();
        cpu.retire(1);
    }

    static HANDLER(decode_and_run);
    static HANDLER(report_and_run);
    static void run_word(processor& cpu, u32 word);

    // Arithmetic.

    static HANDLER(nothing) { NEXT(); }

    template <operation Operation, operand Second>
    static HANDLER(compute)
    {
        cpu.r[self->d] = Operation(cpu.r[self->s], second<Second>(cpu, *self));
        NEXT();
    }

    // Two computations in a row, which cannot raise an exception, in one step of the chain. The second
    // keeps its own decoded form beside the first, so that a jump to it or a store into it is seen. In a
    // delay slot, or with too little budget for both, the first runs alone.
    template <operation First, operand FirstSecond, operation Then, operand ThenSecond>
    static HANDLER(compute_pair)
    {
        if (next != self + 1 || budget < 2) [[unlikely]]
            CONTINUE_IN((compute<First, FirstSecond>));
        const instruction& then = self[1];
        cpu.r[self->d] = First(cpu.r[self->s], second<FirstSecond>(cpu, *self));
        cpu.r[then.d] = Then(cpu.r[then.s], second<ThenSecond>(cpu, then));
        budget--;
        GO_ON(self + 2, self + 3);
    }

    // A computation and the instruction after it, whose handler is then reached by a direct jump.
    template <operation First, operand FirstSecond, handler Then>
    static HANDLER(compute_then)
    {
        const instruction* first = self;
        cpu.r[self->d] = First(cpu.r[self->s], second<FirstSecond>(cpu, *self));
        self = next;
        next = self + 1;
        if (--budget == 0) [[unlikely]]
            CONTINUE_IN(settle);
        if (self != first + 1) [[unlikely]] // the computation was in a delay slot
            CONTINUE_IN(self->run);
        CONTINUE_IN(Then);
    }

    template <bool Subtract, operand Second>
    static HANDLER(add_checked)
    {
        s64 left = s32(cpu.r[self->s]);
        s64 right = s32(second<Second>(cpu, *self));
        s64 result = Subtract ? left - right : left + right;
        if (result != s32(result))
            CONTINUE_IN(unusual<raise<exception::overflow>>);
        cpu.r[self->d] = result;
        NEXT();
    }

    static s32 stack_room(const processor& cpu, const instruction& op)
    {
        return s32(((cpu.r[op.s] - 1) & cpu.stack_mask_) + 1 + op.immediate) - cpu.stack_reserved_;
    }

    // A step larger than a whole stack is no frame but the making of an address, as `la $sp, top` does.
    static bool reach_new_depth(processor& cpu, instruction op)
    {
        bool is_frame = -s32(op.immediate) < s32(cpu.stack_mask_ + 1) - cpu.stack_reserved_;
        if (!cpu.user_mode() && is_unmapped(cpu.r[op.s]) && is_frame)
            cpu.note_stack_room(stack_room(cpu, op));
        cpu.r[reg::sp] = effective_address(cpu, op);
        return true;
    }

    static HANDLER(grow_stack)
    {
        if (cpu.r[self->s] >= cached_segment && stack_room(cpu, *self) < cpu.least_stack_room_) [[unlikely]]
            CONTINUE_IN(unusual<reach_new_depth>);
        cpu.r[reg::sp] = effective_address(cpu, *self);
        NEXT();
    }

    template <typename Word>
    static HANDLER(multiply)
    {
        u64 product = u64(Word(cpu.r[self->s])) * u64(Word(cpu.r[self->t]));
        cpu.lo = product;
        cpu.hi = product >> 32;
        NEXT();
    }

    template <typename Word>
    static HANDLER(divide)
    {
        s64 dividend = Word(cpu.r[self->s]);
        s64 divisor = Word(cpu.r[self->t]);
        cpu.lo = divisor ? dividend / divisor : dividend < 0 ? 1 : -1;
        cpu.hi = divisor ? dividend % divisor : dividend;
        NEXT();
    }

    template <u32 processor::* Half>
    static HANDLER(move_from)
    {
        cpu.r[self->d] = cpu.*Half;
        NEXT();
    }

    template <u32 processor::* Half>
    static HANDLER(move_to)
    {
        cpu.*Half = cpu.r[self->s];
        NEXT();
    }

    // Branches. A near one has its delay slot and its target in its own page.

    template <condition Condition, branch_kind Kind, bool Near>
    static HANDLER(branch)
    {
        bool taken = Condition(cpu.r[self->s], cpu.r[self->t]);
        if (Kind.links)
            cpu.r[reg::ra] = address_of(cpu, self) + 8;
        if (Kind.likely && !taken)
            GO_ON(self + 2, self + 3);
        cpu.branch_budget_ = budget;
        if (!taken)
            NEXT();
        if (Near)
            GO_ON(next, self + s32(self->immediate));
        cpu.jump_target_ = address_of(cpu, self) + self->immediate * 4;
        GO_ON(next, &far_target);
    }

    template <bool ByRegister>
    static HANDLER(jump)
    {
        constexpr u32 region = 0xf0000000;
        u32 slot = cpu.origin_address_ + u32(self + 1 - cpu.origin_) * 4;
        cpu.jump_target_ = ByRegister ? cpu.r[self->s] : (slot & region) | self->immediate;
        cpu.r[self->d] = slot + 4;
        cpu.branch_budget_ = budget;
        GO_ON(next, &far_target);
    }

    // Loads and stores.

    template <typename Value>
    static bool load_slowly(processor& cpu, instruction op)
    {
        std::optional<u32> value = cpu.load(effective_address(cpu, op), sizeof(Value));
        if (value)
            cpu.r[op.d] =
                Value(*value); // NOLINT(bugprone-signed-char-misuse): a signed load extends the sign
        return value.has_value();
    }

    template <typename Value>
    static HANDLER(load)
    {
        u32 address = effective_address(cpu, *self);
        const auto* known = cpu.view_->loads.find(address, sizeof(Value));
        if (!known) [[unlikely]]
            CONTINUE_IN(unusual<load_slowly<Value>>);
        Value value;
        std::memcpy(&value, reinterpret_cast<void*>(known->target + address), sizeof value);
        cpu.r[self->d] = value; // NOLINT(bugprone-signed-char-misuse): a signed load extends the sign
        NEXT();
    }

    // Registers are 32 bits wide here, so a doubleword is always a sign-extended word.
    template <typename Value>
    static bool store_slowly(processor& cpu, instruction op)
    {
        u32 address = effective_address(cpu, op);
        if (sizeof(Value) <= 4)
            return cpu.store(address, sizeof(Value), cpu.r[op.t]);
        if (cpu.user_mode())
            return cpu.raise_reserved();
        return cpu.translate(address, 8, processor::access::store) && cpu.store(address, 4, cpu.r[op.t]) &&
               cpu.store(address + 4, 4, s32(cpu.r[op.t]) >> 31);
    }

    template <typename Value>
    static HANDLER(store)
    {
        u32 address = effective_address(cpu, *self);
        const auto* known = cpu.view_->stores.find(address, sizeof(Value));
        if (!known || (sizeof(Value) == 8 && cpu.user_mode())) [[unlikely]]
            CONTINUE_IN(unusual<store_slowly<Value>>);
        Value value = s32(cpu.r[self->t]);
        std::memcpy(reinterpret_cast<void*>(known->target + address), &value, sizeof value);
        NEXT();
    }

    // The left part of an unaligned word ends at `address`; the right part begins there.
    template <bool Left>
    static u32 merge_part(u32 old, u32 word, u32 address)
    {
        unsigned shift = 8 * (Left ? 3 - address % 4 : address % 4);
        return Left ? (old & ~(~0u << shift)) | word << shift : (old & ~(~0u >> shift)) | word >> shift;
    }

    template <bool Left>
    static bool load_part_slowly(processor& cpu, instruction op)
    {
        u32 address = effective_address(cpu, op);
        if (!cpu.translate(address, 1, processor::access::load))
            return false;
        std::optional<u32> word = cpu.load(address & ~3u, 4);
        if (word)
            cpu.r[op.d] = merge_part<Left>(cpu.r[op.t], *word, address);
        return word.has_value();
    }

    template <bool Left>
    static HANDLER(load_part)
    {
        u32 address = effective_address(cpu, *self);
        const auto* known = cpu.view_->loads.find(address, 1);
        if (!known) [[unlikely]]
            CONTINUE_IN(unusual<load_part_slowly<Left>>);
        u32 word;
        std::memcpy(&word, reinterpret_cast<void*>(known->target + (address & ~3u)), sizeof word);
        cpu.r[self->d] = merge_part<Left>(cpu.r[self->t], word, address);
        NEXT();
    }

    template <bool Left>
    static bool store_part_slowly(processor& cpu, instruction op)
    {
        u32 address = effective_address(cpu, op);
        unsigned count = Left ? address % 4 + 1 : 4 - address % 4;
        for (unsigned done = 0; done < count; done++)
            if (!cpu.store(Left ? address - done : address + done, 1,
                           cpu.r[op.t] >> 8 * (Left ? 3 - done : done)))
                return false;
        return true;
    }

    template <bool Left>
    static HANDLER(store_part)
    {
        u32 address = effective_address(cpu, *self);
        const auto* known = cpu.view_->stores.find(address, 1);
        if (!known) [[unlikely]]
            CONTINUE_IN(unusual<store_part_slowly<Left>>);
        void* memory = reinterpret_cast<void*>(known->target + (address & ~3u));
        u32 word;
        std::memcpy(&word, memory, sizeof word);
        word = merge_part<!Left>(word, cpu.r[self->t], ~address);
        std::memcpy(memory, &word, sizeof word);
        NEXT();
    }

    // Exceptions on request.

    template <exception Code>
    static bool raise(processor& cpu, instruction)
    {
        return cpu.raise(Code);
    }

    static bool reserved(processor& cpu, instruction) { return cpu.raise_reserved(); }
    static bool unusable(processor& cpu, instruction op) { return cpu.raise_unusable(op.immediate); }

    static bool breakpoint(processor& cpu, instruction op)
    {
        if (op.immediate == processor::host_call_code && cpu.on_host_call)
            return cpu.on_host_call();
        return cpu.raise(exception::breakpoint);
    }

    template <condition Condition, operand Second>
    static HANDLER(trap_if)
    {
        if (Condition(cpu.r[self->s], second<Second>(cpu, *self)))
            CONTINUE_IN(unusual<raise<exception::trap>>);
        NEXT();
    }

    // Coprocessor 0. The kernel masks interrupts and sweeps the caches so often that these stay in the chain.

    static bool read_control_slowly(processor& cpu, instruction op)
    {
        if (!cpu.may_control())
            return false;
        cpu.r[op.d] = cpu.control(op.immediate);
        return true;
    }

    static HANDLER(read_control)
    {
        if (cpu.user_mode() || self->immediate == cop0::count)
            CONTINUE_IN(unusual<read_control_slowly>);
        cpu.r[self->d] = cpu.control_[self->immediate];
        NEXT();
    }

    static bool write_control(processor& cpu, instruction op)
    {
        if (!cpu.may_control())
            return false;
        cpu.set_control(op.immediate, cpu.r[op.t]);
        return true;
    }

    static HANDLER(write_status)
    {
        u32 value = cpu.r[self->t];
        if (cpu.user_mode() || status::is_user(value) ||
            (status::takes_interrupts(value) && (value & cpu.control_[cop0::cause] & cause::lines)))
            CONTINUE_IN(unusual<write_control>);
        cpu.control_[cop0::status] = value;
        NEXT();
    }

    static bool operate(processor& cpu, instruction op)
    {
        return cpu.may_control() && cpu.operate(op.immediate);
    }

    static bool operate_cache_slowly(processor& cpu, instruction op)
    {
        return cpu.may_control() && cpu.operate_cache(op.t, effective_address(cpu, op));
    }

    static HANDLER(operate_cache)
    {
        if (cpu.data_cache_ || cpu.user_mode() || !is_unmapped(effective_address(cpu, *self)))
            CONTINUE_IN(unusual<operate_cache_slowly>);
        NEXT();
    }
};

} // namespace board
