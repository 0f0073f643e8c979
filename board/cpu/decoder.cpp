// From instruction words to handlers.

#include <board/cpu/handlers.h>
#include <board/cpu/interpreter.h>

#include <algorithm>
#include <array>
#include <utility>

namespace board {
namespace {

// clang-format off
constexpr u32 add(u32 a, u32 b)             { return a + b; }
constexpr u32 subtract(u32 a, u32 b)        { return a - b; }
constexpr u32 bit_and(u32 a, u32 b)         { return a & b; }
constexpr u32 bit_or(u32 a, u32 b)          { return a | b; }
constexpr u32 bit_xor(u32 a, u32 b)         { return a ^ b; }
constexpr u32 bit_nor(u32 a, u32 b)         { return ~(a | b); }
// Only the low five bits of a count matter to the processor, and a shift by 32 or more is
// undefined in C++. A count of 33 shifts by 1.
constexpr u32 shift_left(u32 a, u32 b)      { return a << b % 32; }
constexpr u32 shift_right(u32 a, u32 b)     { return a >> b % 32; }
constexpr u32 shift_signed(u32 a, u32 b)    { return s32(a) >> b % 32; }
constexpr u32 set_less(u32 a, u32 b)        { return s32(a) < s32(b); }
constexpr u32 set_below(u32 a, u32 b)       { return a < b; }

constexpr bool equal(u32 a, u32 b)          { return a == b; }
constexpr bool unequal(u32 a, u32 b)        { return a != b; }
constexpr bool less(u32 a, u32 b)           { return s32(a) < s32(b); }
constexpr bool not_less(u32 a, u32 b)       { return s32(a) >= s32(b); }
constexpr bool below(u32 a, u32 b)          { return a < b; }
constexpr bool not_below(u32 a, u32 b)      { return a >= b; }
// These four test one register, but keep the second parameter so that they fit the same
// `condition` template argument as the rest.
constexpr bool negative(u32 a, u32)         { return s32(a) < 0; }
constexpr bool not_negative(u32 a, u32)     { return s32(a) >= 0; }
constexpr bool positive(u32 a, u32)         { return s32(a) > 0; }
constexpr bool not_positive(u32 a, u32)     { return s32(a) <= 0; }
// clang-format on

class decoder : interpreter {
public:
    // `position` is the word's index in its decoded page, if it has one.
    decoder(u32 word, std::optional<u32> position) : word_(word), position_(position) {}
    instruction decode() const;

private:
    // A likely branch skips its delay slot when it is not taken; a linking one stores a return
    // address.
    static constexpr branch_kind plain{}, likely{.likely = true}, linking{.links = true},
        likely_linking{.likely = true, .links = true};

    instruction special() const;
    instruction register_and_immediate() const;
    instruction coprocessor0() const;

    u8 rs() const { return word_ >> 21 & 31; }
    u8 rt() const { return word_ >> 16 & 31; }
    u8 rd() const { return word_ >> 11 & 31; }
    // The low half with its sign, as a wrapped u32: 0xfffc becomes 0xfffffffc, which adds as -4.
    u32 extended() const { return s16(word_); }
    // Register 0 must stay zero, so a result meant for it goes to a spare place and the handlers
    // need not test for it.
    static u8 written(u8 number) { return number ? number : instruction::discarded; }

    instruction r_type(handler run) const { return {run, written(rd()), rs(), rt()}; }
    instruction i_type(handler run) const { return i_type(run, extended()); }
    instruction i_type(handler run, u32 value) const { return {run, written(rt()), rs(), rt(), value}; }
    // The left shift drops the opcode and the right one leaves the 26-bit target times 4: a field
    // of 0x100 gives 0x400.
    instruction j_type(u8 link) const { return {jump<false>, link, 0, 0, word_ << 6 >> 4}; }

    template <operation Operation>
    instruction of_registers() const
    {
        return r_type(compute<Operation, operand::t>);
    }

    template <operation Operation>
    instruction with(u32 value) const
    {
        return i_type(compute<Operation, operand::immediate>, value);
    }

    // Shifts take their value from rt, so it is passed as the first operand; rs, the count of the
    // variable shifts, comes second. The fixed count travels as the immediate.
    template <operation Operation, operand Count>
    instruction shift() const
    {
        return {compute<Operation, Count>, written(rd()), rt(), rs(), word_ >> 6 & 31};
    }

    template <condition Condition, branch_kind Kind>
    instruction branch_if() const
    {
        // Counted in instructions from the branch itself, while the encoded offset counts from the
        // delay slot, hence the 1.
        u32 distance = extended() + 1;
        // Near means that the delay slot and the target both lie in this page. At position 5 an
        // offset of -3 gives the distance -2 and the target 3. At position 1 the sum wraps to
        // 0xffffffff and fails the test, so a target before the page counts as far too. A word
        // without a position is never near.
        bool near = position_ && *position_ + 1 < instructions_per_page &&
                    *position_ + distance < instructions_per_page;
        return i_type(near ? branch<Condition, Kind, true> : branch<Condition, Kind, false>, distance);
    }

    u32 word_;
    std::optional<u32> position_;
};

// clang-format off
instruction decoder::decode() const
{
    // A negative immediate added into the stack pointer gets its own handler; only opcode 0x09
    // asks for this.
    bool grows_stack = rt() == reg::sp && s32(extended()) < 0;
    switch (unsigned opcode = word_ >> 26) {
    // The all-zero word would be a shift of register 0 into itself, so it gets the handler that
    // does nothing.
    case 0x00: return word_ ? special() : r_type(nothing);
    case 0x01: return register_and_immediate();
    case 0x02: return j_type(instruction::discarded);
    case 0x03: return j_type(reg::ra);
    case 0x04: return branch_if<equal, plain>();
    case 0x05: return branch_if<unequal, plain>();
    case 0x06: return branch_if<not_positive, plain>();
    case 0x07: return branch_if<positive, plain>();
    case 0x08: return i_type(add_checked<false, operand::immediate>);
    case 0x09: return grows_stack ? i_type(grow_stack) : with<add>(extended());
    case 0x0a: return with<set_less>(extended());
    case 0x0b: return with<set_below>(extended());
    case 0x0c: return with<bit_and>(u16(word_));
    case 0x0d: return with<bit_or>(u16(word_));
    case 0x0e: return with<bit_xor>(u16(word_));
    // Load upper immediate is done as an or with register 0, so it can be joined like the other
    // computations.
    case 0x0f: return {compute<bit_or, operand::immediate>, written(rt()), 0, 0, word_ << 16};
    case 0x10: return coprocessor0();
    case 0x14: return branch_if<equal, likely>();
    case 0x15: return branch_if<unequal, likely>();
    case 0x16: return branch_if<not_positive, likely>();
    case 0x17: return branch_if<positive, likely>();
    case 0x20: return i_type(load<s8>);
    case 0x21: return i_type(load<s16>);
    case 0x22: return i_type(load_part<true>);
    case 0x23: return i_type(load<u32>);
    case 0x24: return i_type(load<u8>);
    case 0x25: return i_type(load<u16>);
    case 0x26: return i_type(load_part<false>);
    case 0x28: return i_type(store<u8>);
    case 0x29: return i_type(store<u16>);
    case 0x2a: return i_type(store_part<true>);
    case 0x2b: return i_type(store<u32>);
    case 0x2e: return i_type(store_part<false>);
    case 0x2f: return i_type(operate_cache);
    case 0x3f: return i_type(store<s64>);
    // The low two bits of these opcodes name the coprocessor, which goes along as the immediate:
    // 0x35 & 3 is 1.
    case 0x11: case 0x31: case 0x35: case 0x39: case 0x3d:
    case 0x12: case 0x32: case 0x36: case 0x3a: case 0x3e:
        return i_type(unusual<unusable>, opcode & 3);
    default:   return i_type(unusual<reserved>);
    }
}

instruction decoder::special() const
{
    switch (word_ & 0x3f) {
    case 0x00: return shift<shift_left, operand::immediate>();
    case 0x02: return shift<shift_right, operand::immediate>();
    case 0x03: return shift<shift_signed, operand::immediate>();
    case 0x04: return shift<shift_left, operand::t>();
    case 0x06: return shift<shift_right, operand::t>();
    case 0x07: return shift<shift_signed, operand::t>();
    // No register takes the return address here; in the next case rd does.
    case 0x08: return {jump<true>, instruction::discarded, rs()};
    case 0x09: return r_type(jump<true>);
    case 0x0c: return r_type(unusual<raise<exception::system_call>>);
    case 0x0d: return i_type(unusual<breakpoint>, word_ >> 6);
    case 0x0f: return r_type(nothing); // sync
    case 0x10: return r_type(move_from<&processor::hi>);
    case 0x11: return r_type(move_to<&processor::hi>);
    case 0x12: return r_type(move_from<&processor::lo>);
    case 0x13: return r_type(move_to<&processor::lo>);
    case 0x18: return r_type(multiply<s32>);
    case 0x19: return r_type(multiply<u32>);
    case 0x1a: return r_type(divide<s32>);
    case 0x1b: return r_type(divide<u32>);
    case 0x20: return r_type(add_checked<false, operand::t>);
    case 0x21: return of_registers<add>();
    case 0x22: return r_type(add_checked<true, operand::t>);
    case 0x23: return of_registers<subtract>();
    case 0x24: return of_registers<bit_and>();
    case 0x25: return of_registers<bit_or>();
    case 0x26: return of_registers<bit_xor>();
    case 0x27: return of_registers<bit_nor>();
    case 0x2a: return of_registers<set_less>();
    case 0x2b: return of_registers<set_below>();
    case 0x30: return r_type(trap_if<not_less, operand::t>);
    case 0x31: return r_type(trap_if<not_below, operand::t>);
    case 0x32: return r_type(trap_if<less, operand::t>);
    case 0x33: return r_type(trap_if<below, operand::t>);
    case 0x34: return r_type(trap_if<equal, operand::t>);
    case 0x36: return r_type(trap_if<unequal, operand::t>);
    default:   return r_type(unusual<reserved>);
    }
}

instruction decoder::register_and_immediate() const
{
    // Here rt is no register but selects the instruction, so the branches use only conditions that
    // ignore their second operand.
    switch (rt()) {
    case 0x00: return branch_if<negative, plain>();
    case 0x01: return branch_if<not_negative, plain>();
    case 0x02: return branch_if<negative, likely>();
    case 0x03: return branch_if<not_negative, likely>();
    case 0x08: return i_type(trap_if<not_less, operand::immediate>);
    case 0x09: return i_type(trap_if<not_below, operand::immediate>);
    case 0x0a: return i_type(trap_if<less, operand::immediate>);
    case 0x0b: return i_type(trap_if<below, operand::immediate>);
    case 0x0c: return i_type(trap_if<equal, operand::immediate>);
    case 0x0e: return i_type(trap_if<unequal, operand::immediate>);
    case 0x10: return branch_if<negative, linking>();
    case 0x11: return branch_if<not_negative, linking>();
    case 0x12: return branch_if<negative, likely_linking>();
    case 0x13: return branch_if<not_negative, likely_linking>();
    default:   return i_type(unusual<reserved>);
    }
}
// clang-format on

instruction decoder::coprocessor0() const
{
    enum { mfc0 = 0, mtc0 = 4, first_operation = 0x10, no_operation = 0 };
    if (rs() == mfc0)
        return i_type(read_control, rd());
    // Status has a handler of its own; a write to it can switch between the user and kernel views,
    // as `set_status` shows. The register's number travels as the immediate.
    if (rs() == mtc0)
        return i_type(rd() == cop0::status ? write_status : unusual<write_control>, rd());
    // An rs below 0x10 is no known move at this point, and function 0 makes `processor::operate`
    // raise the reserved instruction exception.
    return i_type(unusual<operate>, rs() >= first_operation ? word_ & 0x3f : u32(no_operation));
}

instruction decode_in_page(bus& memory, const code_page& page, u32 position)
{
    u32 word;
    // Reads straight from RAM; the copy avoids a u32 pointer into an array of bytes.
    std::memcpy(&word, &memory.ram()[page.physical + position * 4], sizeof word);
    return decoder(word, position).decode();
}

// The computations that may be joined in pairs, and the handlers of every pair.
struct computation {
    interpreter::operation run;
    interpreter::operand second;
};

using enum interpreter::operand;
// A row's place in this table is its index in the handler tables below. Each row must match the
// `compute` that the decoder picks, or that instruction is never joined.
constexpr computation computations[] = {
    {add, t},
    {add, immediate},
    {subtract, t},
    {bit_and, t},
    {bit_and, immediate},
    {bit_or, t},
    {bit_or, immediate},
    {bit_xor, t},
    {bit_xor, immediate},
    {bit_nor, t},
    {set_less, t},
    {set_less, immediate},
    {set_below, t},
    {set_below, immediate},
    {shift_left, t},
    {shift_left, immediate},
    {shift_right, t},
    {shift_right, immediate},
    {shift_signed, t},
    {shift_signed, immediate},
};
constexpr size_t computation_count = std::size(computations);

// Builds the handler tables at compile time from index sequences, and derives from `interpreter`
// to reach its handlers. The 20 computations give 400 pairs, and with the 15 followers 300 more.
struct pairing : interpreter {
    template <size_t... Indices>
    static constexpr std::array<handler, computation_count> singles(std::index_sequence<Indices...>)
    {
        return {compute<computations[Indices].run, computations[Indices].second>...};
    }

    template <size_t First, size_t... Then>
    static constexpr std::array<handler, computation_count> pairs_from(std::index_sequence<Then...>)
    {
        return {compute_pair<computations[First].run, computations[First].second, computations[Then].run,
                             computations[Then].second>...};
    }

    template <size_t... Firsts>
    static constexpr std::array<std::array<handler, computation_count>, computation_count>
    pairs(std::index_sequence<Firsts...>)
    {
        return {pairs_from<Firsts>(std::make_index_sequence<computation_count>())...};
    }

    // What may follow a computation and be reached without a look-up: memory accesses, near branches and
    // register jumps.
    static constexpr branch_kind plain{};
    // The place found here by `pair_up` is also the column in `followed_handlers`. Branches are
    // listed in their near form only, so a far one stays a separate instruction.
    static constexpr handler followers[] = {
        load<u32>,
        load<u8>,
        load<s8>,
        load<u16>,
        load<s16>,
        store<u32>,
        store<u8>,
        store<u16>,
        branch<equal, plain, true>,
        branch<unequal, plain, true>,
        branch<not_positive, plain, true>,
        branch<positive, plain, true>,
        branch<negative, plain, true>,
        branch<not_negative, plain, true>,
        jump<true>,
    };
    static constexpr size_t follower_count = std::size(followers);

    template <size_t First, size_t... Then>
    static constexpr std::array<handler, follower_count> followed_from(std::index_sequence<Then...>)
    {
        return {compute_then<computations[First].run, computations[First].second, followers[Then]>...};
    }

    template <size_t... Firsts>
    static constexpr std::array<std::array<handler, follower_count>, computation_count>
    followed(std::index_sequence<Firsts...>)
    {
        return {followed_from<Firsts>(std::make_index_sequence<follower_count>())...};
    }
};

constexpr auto single_handlers = pairing::singles(std::make_index_sequence<computation_count>());
constexpr auto pair_handlers = pairing::pairs(std::make_index_sequence<computation_count>());
constexpr auto followed_handlers = pairing::followed(std::make_index_sequence<computation_count>());

// The handler's address identifies both the operation and the kind of operand. A joined handler is
// not among the singles, so it gives nothing here.
std::optional<size_t> computation_of(handler run)
{
    auto found = std::ranges::find(single_handlers, run);
    return found == single_handlers.end() ? std::nullopt
                                          : std::optional(size_t(found - single_handlers.begin()));
}

// Joins the computation at `position` with one that follows it.
void pair_up(bus& memory, code_page& page, u32 position)
{
    std::optional<size_t> first = computation_of(page.code[position].run);
    // The last word of a page has no neighbour in it to join.
    if (!first || position + 1 >= instructions_per_page)
        return;
    instruction then = decode_in_page(memory, page, position + 1);
    handler joined = nullptr;
    // A lui followed by an ori is `compute<bit_or, immediate>` twice, index 6 in `computations`,
    // so the result is `pair_handlers[6][6]`. An slt with a near bne after it takes
    // `followed_handlers[10][9]`.
    if (std::optional<size_t> second = computation_of(then.run))
        joined = pair_handlers[*first][*second];
    else if (auto found = std::ranges::find(pairing::followers, then.run);
             found != std::end(pairing::followers))
        joined = followed_handlers[*first][found - std::begin(pairing::followers)];
    if (joined) {
        // The second instruction keeps a slot and a handler of its own: the joined handler needs
        // its operands, and a jump may land on it directly.
        page.code[position + 1] = then;
        page.code[position].run = joined;
    }
}

} // namespace

const instruction interpreter::far_target = {reach_far_target};

// `clear_code` puts this handler in the slots of a page, so a word is decoded when control first
// reaches it. It replaces itself in the slot and goes on in the new handler, so later passes skip
// the decoding.
HANDLER(interpreter::decode_and_run)
{
    code_page& page = *cpu.page_;
    if (!page.in_use)
        cpu.begin_using(page);
    u32 position = self - cpu.origin_;
    page.code[position] = decode_in_page(cpu.bus_, page, position);
    // On a watched page nothing is joined: a watched instruction run as the second of a pair would
    // not pass through its own slot and would go unreported.
    if (!cpu.watched_pages_[page.physical / page_size])
        pair_up(cpu.bus_, page, position);
    else if (cpu.watches_.contains(address_of(cpu, self)))
        page.code[position].run = report_and_run;
    CONTINUE_IN(self->run);
}

// The watcher may change anything, so the chain ends here and the instruction is run by itself.
HANDLER(interpreter::report_and_run)
{
    settle(cpu, self, next, budget);
    cpu.execute_carefully();
}

void interpreter::run_word(processor& cpu, u32 word)
{
    // The neighbours never run: their addresses tell where the instruction would have gone.
    instruction alone[3];
    // No position is given, so a branch gets its far form, as there is no page around it for a
    // near one.
    alone[0] = decoder(word, std::nullopt).decode();
    cpu.origin_ = alone;
    // Ties the first slot to the current address, so that the addresses of the slots after it
    // follow.
    cpu.origin_address_ = cpu.pc_;
    enter(cpu, alone, 1);
}

void run_word(processor& cpu, u32 word)
{
    interpreter::run_word(cpu, word);
}

void run_page(processor& cpu, code_page& page, s64 budget)
{
    // `open_page` gives the slot for the current address, and the chain of handlers starts there.
    interpreter::enter(cpu, interpreter::open_page(cpu, page, cpu.pc()), budget);
}

void clear_code(code_page& page)
{
    page.code.fill({interpreter::decode_and_run});
    // Two more slots stand past the last instruction, so that running off the end of the page
    // meets `settle` and not memory outside the array.
    page.code[instructions_per_page] = page.code[instructions_per_page + 1] = {interpreter::settle};
    // Makes the next decoding in this page call `begin_using` again.
    page.in_use = false;
}

// Sends one slot back to decoding and tells whether it had held another handler.
bool clear_code(instruction& decoded)
{
    return std::exchange(decoded.run, interpreter::decode_and_run) != interpreter::decode_and_run;
}

} // namespace board
