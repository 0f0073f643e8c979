// The only ways into a program's memory.
//
// Each checks that the range is the program's own, and survives a fault in it through the exception
// table. Any of them may sleep for a page; in an interrupt or under a `bh_guard` a missing page is a fault.
#pragma once

#include <asm/page.h>
#include <kavro/abi/errno.h>
#include <kavro/core/task.h>

// The inner forms. The first two leave the range check to their caller and return the bytes not done.
extern "C" {
size_t __copy_user(void* to, const void* from, size_t count);
size_t __bzero(void* to, size_t count);
size_t __strlen_user_asm(user_ptr<const char> text);
size_t __strnlen_user_asm(user_ptr<const char> text, size_t limit);
long __strncpy_from_user_asm(char* to, user_ptr<const char> from, size_t limit);
}

[[nodiscard]] inline bool access_ok(user_ptr<const void> start, size_t bytes)
{
    uintptr_t first = start.address();
    return (current->thread.user_space_mask & (first | bytes | (first + bytes))) < user_space_end;
}

// While it lives, the current task's "user" pointers may be kernel addresses.
class [[nodiscard]] kernel_access_guard : pinned {
public:
    kernel_access_guard() : saved_(exchange(current->thread.user_space_mask, any_address_mask)) {}
    ~kernel_access_guard() { current->thread.user_space_mask = saved_; }

private:
    u32 saved_;
};

// These three return the number of bytes not done. Where reading the source faults, the rest of the
// destination is cleared; a source that is not the program's clears all of it.
[[nodiscard]] inline size_t copy_from_user(void* to, user_ptr<const void> from, size_t count)
{
    if (!access_ok(from, count)) [[unlikely]] {
        __builtin_memset(to, 0, count);
        return count;
    }
    return __copy_user(to, reinterpret_cast<void*>(from.address()), count);
}

[[nodiscard]] inline size_t copy_to_user(user_ptr<void> to, const void* from, size_t count)
{
    return access_ok(to, count) ? __copy_user(reinterpret_cast<void*>(to.address()), from, count) : count;
}

[[nodiscard]] inline size_t clear_user(user_ptr<void> to, size_t count)
{
    return access_ok(to, count) ? __bzero(reinterpret_cast<void*>(to.address()), count) : count;
}

// The length without the terminator; `limit` when there was none, and then none is stored; or -EFAULT.
[[nodiscard]] inline long strncpy_from_user(char* to, user_ptr<const char> from, size_t limit)
{
    return __strncpy_from_user_asm(to, from, limit);
}

// The length with the terminator; `limit` + 1 when none lies within `limit` bytes; 0 for a fault.
[[nodiscard]] inline size_t strnlen_user(user_ptr<const char> text, size_t limit)
{
    return __strnlen_user_asm(text, limit);
}

[[nodiscard]] inline size_t strlen_user(user_ptr<const char> text)
{
    return __strlen_user_asm(text);
}

// One load or store. A fault resumes behind the instruction that would have cleared the error. The "?"
// lets the table entry go with its function when the linker drops a duplicate of that.
#define GUARDED_ACCESS(instruction)                                                                          \
    "1: " instruction " %[word], 0(%[address])\n"                                                            \
    "move %[error], $0\n"                                                                                    \
    "2: .pushsection __ex_table, \"a?\", @progbits; .balign 4; .word 1b, 2b; .popsection"

template <typename Word>
[[nodiscard, gnu::always_inline]] inline int guarded_load(Word& value, uintptr_t address)
{
    int error = -EFAULT;
    u32 word = 0;
#define OPERANDS [error] "+&r"(error), [word] "+&r"(word) : [address] "r"(address) : "memory"
    // NOLINTBEGIN(bugprone-branch-clone): the instructions differ, which it does not compare
    if constexpr (sizeof(Word) == 1)
        asm volatile(GUARDED_ACCESS("lbu") : OPERANDS);
    else if constexpr (sizeof(Word) == 2)
        asm volatile(GUARDED_ACCESS("lhu") : OPERANDS);
    else
        asm volatile(GUARDED_ACCESS("lw") : OPERANDS);
    // NOLINTEND(bugprone-branch-clone)
#undef OPERANDS
    __builtin_memcpy(static_cast<void*>(&value), &word, sizeof(Word));
    return error;
}

template <typename Word>
[[nodiscard, gnu::always_inline]] inline int guarded_store(const Word& value, uintptr_t address)
{
    int error = -EFAULT;
    u32 word = 0;
    __builtin_memcpy(&word, &value, sizeof(Word));
#define OPERANDS [error] "+&r"(error) : [word] "r"(word), [address] "r"(address) : "memory"
    // NOLINTBEGIN(bugprone-branch-clone): the instructions differ, which it does not compare
    if constexpr (sizeof(Word) == 1)
        asm volatile(GUARDED_ACCESS("sb") : OPERANDS);
    else if constexpr (sizeof(Word) == 2)
        asm volatile(GUARDED_ACCESS("sh") : OPERANDS);
    else
        asm volatile(GUARDED_ACCESS("sw") : OPERANDS);
    // NOLINTEND(bugprone-branch-clone)
#undef OPERANDS
    return error;
}

template <typename T>
inline constexpr bool fits_one_access = sizeof(T) <= sizeof(u32) && alignof(T) == sizeof(T);

// A scalar or a record: 0 or -EFAULT. What could not be read is zero.
template <typename T>
[[nodiscard]] int get_user(T& value, user_ptr<const same_as_deduced<T>> from)
{
    static_assert(__is_trivially_copyable(T));
    if (!access_ok(from, sizeof(T))) [[unlikely]] {
        __builtin_memset(static_cast<void*>(&value), 0, sizeof(T));
        return -EFAULT;
    }
    if constexpr (fits_one_access<T>)
        return guarded_load(value, from.address());
    else
        return __copy_user(&value, reinterpret_cast<void*>(from.address()), sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
[[nodiscard]] int put_user(const same_as_deduced<T>& value, user_ptr<T> to)
{
    static_assert(__is_trivially_copyable(T) && !__is_const(T));
    if constexpr (fits_one_access<T>)
        return access_ok(to, sizeof(T)) ? guarded_store(value, to.address()) : -EFAULT;
    else
        return copy_to_user(to, &value, sizeof(T)) ? -EFAULT : 0;
}
