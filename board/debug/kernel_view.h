// The kernel's memory as a debugger sees it: by address or by ELF symbol, and without its noticing.
#pragma once

#include <board/machine.h>

#include <cstring>

namespace board {

class kernel_view {
public:
    kernel_view(processor& cpu, const elf_file& image) : cpu_(cpu), image_(image) {}

    const elf_file& image() const { return image_; }

    // Mapped addresses are those of the running address space. These fail where no page is present.
    std::optional<std::string> try_read(u32 address, u32 size) const;
    std::optional<u32> try_word(u32 address) const;
    bool try_write(u32 address, std::string_view bytes) const;

    // These throw where those fail, and for a symbol that the image lacks.
    u32 address_of(std::string_view symbol) const;
    std::string read_bytes(u32 address, u32 size) const;
    void write_bytes(u32 address, std::string_view bytes) const;

    template <typename T = u32>
    T read(u32 address) const
    {
        T value;
        std::memcpy(&value, read_bytes(address, sizeof value).data(), sizeof value);
        return value;
    }

    template <typename T = u32>
    T read(std::string_view symbol) const
    {
        return read<T>(address_of(symbol));
    }

    template <typename T = u32>
    void write(std::string_view symbol, std::type_identity_t<T> value) const
    {
        write_bytes(address_of(symbol), {reinterpret_cast<const char*>(&value), sizeof value});
    }

    // The place of execution and the calls that led there, innermost first, through exception frames.
    std::vector<u32> backtrace() const;

private:
    struct frame {
        u32 pc;
        u32 sp;
        u32 ra; // 0 once the register no longer holds this frame's return address
    };

    std::optional<u32> physical_address(u32 address) const;
    std::optional<frame> interrupted_frame(u32 sp) const;
    std::optional<frame> caller_of(frame callee) const;

    processor& cpu_;
    const elf_file& image_;
};

// The size and alignment of a task's kernel stack, which has the task's record at its bottom.
inline constexpr u32 kernel_stack_size = 8 * KB;

} // namespace board
