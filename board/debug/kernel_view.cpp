/*
 * Reaches kernel memory and walks kernel stacks from outside the running kernel. Reads and writes
 * go through physical_address byte by byte; the try_ functions answer a missing page with an empty
 * optional or false, and their counterparts throw. The backtrace rests on the same reads, stepping
 * outwards through interrupted_frame and caller_of.
 */
#include <board/debug/kernel_view.h>

namespace board {

// What the TLB does not hold is looked up as the refill handler would.
std::optional<u32> kernel_view::physical_address(u32 address) const
{
    // A directory of 1024 tables, each of 1024 entries for 4 KB pages.
    constexpr u32 present = 1;
    constexpr unsigned frame_shift = 14;
    constexpr unsigned directory_shift = 22;
    constexpr u32 table_entries = 1024;
    if (std::optional<u32> physical = cpu_.physical_address(address))
        return physical;
    // Tables are followed only through unmapped pointers, since a mapped one would send try_word
    // back into this same walk.
    auto follow = [this](std::optional<u32> table, u32 index) {
        return table && is_unmapped(*table) ? try_word(*table + 4 * index) : std::nullopt;
    };
    const elf_file::symbol* root = image_.find("current_page_dir");
    if (!root)
        return std::nullopt;
    // For 0x00403004 the directory index is 1, the table index 3 and the offset 4; an entry of
    // 0x00014001 is present and names frame 5, so the result is 0x5004.
    std::optional<u32> entry = follow(follow(try_word(root->address), address >> directory_shift),
                                      address / page_size % table_entries);
    if (!entry || !(*entry & present))
        return std::nullopt;
    return (*entry >> frame_shift) * page_size + address % page_size;
}

std::optional<std::string> kernel_view::try_read(u32 address, u32 size) const
{
    std::string bytes;
    for (u32 done = 0; done < size; done++) {
        // Each byte is translated for itself, because neighbouring pages may lie in unrelated
        // frames.
        std::optional<u32> physical = physical_address(address + done);
        std::optional<u8> byte = physical ? cpu_.peek_physical(*physical) : std::nullopt;
        if (!byte)
            return std::nullopt;
        bytes += char(*byte);
    }
    return bytes;
}

std::optional<u32> kernel_view::try_word(u32 address) const
{
    std::optional<std::string> bytes = try_read(address, 4);
    if (!bytes)
        return std::nullopt;
    u32 word;
    std::memcpy(&word, bytes->data(), sizeof word);
    return word;
}

bool kernel_view::try_write(u32 address, std::string_view bytes) const
{
    // Bytes before the first failing one stay written.
    for (char byte : bytes) {
        std::optional<u32> physical = physical_address(address++);
        if (!physical || !cpu_.poke_physical(*physical, byte))
            return false;
    }
    return true;
}

u32 kernel_view::address_of(std::string_view symbol) const
{
    if (const elf_file::symbol* found = image_.find(symbol))
        return found->address;
    throw std::runtime_error(image_.path().string() + " has no symbol " + std::string(symbol));
}

std::string kernel_view::read_bytes(u32 address, u32 size) const
{
    if (std::optional<std::string> bytes = try_read(address, size))
        return *bytes;
    throw std::runtime_error(format("no memory to read at %08x", address));
}

void kernel_view::write_bytes(u32 address, std::string_view bytes) const
{
    if (!try_write(address, bytes))
        throw std::runtime_error(format("no memory to write at %08x", address));
}

// An exception frame is known by its place: at the top of the stack, or right under the stack pointer it
// saved.
std::optional<kernel_view::frame> kernel_view::interrupted_frame(u32 sp) const
{
    enum : u32 { saved_sp = 140, saved_ra = 148, saved_pc = 160, size = 176, unused_top = 32 };
    std::optional<u32> old_sp = try_word(sp + saved_sp);
    // The first test fits an exception taken on this same stack. The second fits a frame at the
    // top of the stack, whatever stack pointer it saved: with sp 0x80005f30, adding 176 and 32
    // gives 0x80006000, a multiple of 8 KB.
    if (!old_sp || (*old_sp != sp + size && (sp + size + unused_top) % kernel_stack_size != 0))
        return std::nullopt;
    return frame{try_word(sp + saved_pc).value_or(0), *old_sp, try_word(sp + saved_ra).value_or(0)};
}

// There are no frame pointers, so this reads the prologue: how far it moved the stack, and where it put `ra`.
std::optional<kernel_view::frame> kernel_view::caller_of(frame callee) const
{
    constexpr u32 addiu_sp_sp = 0x27bd, sw_ra_sp = 0xafbf; // the upper halves of the two instructions
    constexpr u32 call_and_slot = 8; // the distance from a call to the address it returns to
    const elf_file::symbol* function = image_.function_at(callee.pc);
    u32 size = 0;
    u32 return_address = callee.ra;
    // Only instructions before pc are read, so a stop inside the prologue counts just what has
    // already run. For 0x27bdffe0 the low half is -32 and size becomes 32; 0xafbf001c then has the
    // return address loaded from sp + 28.
    for (u32 at = function ? function->address : callee.pc; at < callee.pc; at += 4) {
        u32 word = try_word(at).value_or(0);
        if (word >> 16 == addiu_sp_sp && s16(word) < 0 && size == 0)
            size = -s16(word);
        if (word >> 16 == sw_ra_sp) {
            return_address = try_word(callee.sp + s16(word)).value_or(0);
            break;
        }
    }
    if (!image_.function_at(return_address - call_and_slot))
        return std::nullopt;
    // The caller has made a call, so the register no longer holds its return address; the 0 tells
    // the next step so.
    return frame{return_address - call_and_slot, callee.sp + size, 0};
}

std::vector<u32> kernel_view::backtrace() const
{
    constexpr size_t deepest = 48;
    bool vectorless = cpu_.halted() == processor::halt::no_vector;
    std::optional at =
        frame{vectorless ? cpu_.control(cop0::epc) : cpu_.pc(), cpu_.r[reg::sp], cpu_.r[reg::ra]};
    std::vector<u32> calls;
    while (at && calls.size() < deepest) {
        calls.push_back(at->pc);
        // A mapped stack pointer, such as a user program's, ends the walk once its pc has been
        // recorded.
        if (!is_unmapped(at->sp))
            break;
        // An exception frame is looked for only under code that has made a call; a nonzero ra goes
        // straight to caller_of.
        std::optional<frame> interrupted = at->ra ? std::nullopt : interrupted_frame(at->sp);
        at = interrupted ? interrupted : caller_of(*at);
    }
    return calls;
}

} // namespace board
