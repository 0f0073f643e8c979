// The table that leads from a call's number to its handler.
//
// A handler is an ordinary function with typed parameters. Its slot holds a small routine, made from its
// signature, that turns the caller's argument words into those. A handler that works on the caller's
// registers takes the `exception_frame&` as its first parameter.
#pragma once

#include <asm/exception_frame.h>
#include <kavro/abi/calls.h>
#include <kavro/abi/errno.h>
#include <kavro/lib/math.h>

inline constexpr unsigned register_words = 4; // the others are on the caller's stack
inline constexpr unsigned max_call_words = 6;

struct syscall_slot {
    long (*invoke)(exception_frame& frame, const u32* words);
    u8 listed_words; // what the interface says that the call takes
    u8 words;        // that, or what its handler reads if this is more
    bool plain;      // needs neither the stack nor the frame
};
static_assert(is_power_of_two(sizeof(syscall_slot)));

struct syscall_slots {
    syscall_slot slots[call_count];
};

extern "C" const syscall_slots syscall_table;

// Null for a number outside the table.
inline const syscall_slot* find_syscall(u32 number)
{
    return number - first_call_number < call_count ? &syscall_table.slots[number - first_call_number]
                                                   : nullptr;
}

// A system call by the kernel itself, made as a program would make it. -1 and `kernel_errno` for an error.
long kernel_syscall(call_number number, uintptr_t first, uintptr_t second = 0, uintptr_t third = 0);
extern int kernel_errno;

long sys_unimplemented();

template <typename... Parameters>
struct argument_layout {
    template <typename T>
    static constexpr unsigned width = divide_round_up(sizeof(T), sizeof(u32));

    // The word at which each argument begins, and then the total. A 64-bit one begins at an even word.
    struct positions {
        unsigned of[sizeof...(Parameters) + 1];
    };

    static constexpr positions at = [] {
        positions result = {};
        unsigned index = 0, next = 0;
        ((result.of[index] = round_up(next, width<Parameters>),
          next = result.of[index++] + width<Parameters>),
         ...);
        result.of[index] = next;
        return result;
    }();

    static constexpr unsigned words = at.of[sizeof...(Parameters)];

    template <typename T>
    static T decode(const u32* word)
    {
        if constexpr (width<T> == 2)
            return word[0] | u64{word[1]} << 32;
        else if constexpr (__is_class(T))
            return T(*word);
        else
            return static_cast<T>(*word);
    }

    template <typename, unsigned... Index>
    struct caller {
        template <auto Handler, typename... Leading>
        static long call([[maybe_unused]] const u32* word, Leading&... leading)
        {
            return Handler(leading..., decode<Parameters>(word + at.of[Index])...);
        }
    };

    using in_order = __make_integer_seq<caller, unsigned, sizeof...(Parameters)>;
};

template <auto Handler>
struct handler_traits;

template <typename Result, typename... Parameters, Result (*Handler)(Parameters...)>
struct handler_traits<Handler> : argument_layout<Parameters...> {
    static constexpr bool takes_frame = false;

    static long invoke(exception_frame&, const u32* word)
    {
        return handler_traits::in_order::template call<Handler>(word);
    }
};

template <typename Result, typename... Parameters, Result (*Handler)(exception_frame&, Parameters...)>
struct handler_traits<Handler> : argument_layout<Parameters...> {
    static constexpr bool takes_frame = true;

    static long invoke(exception_frame& frame, const u32* word)
    {
        return handler_traits::in_order::template call<Handler>(word, frame);
    }
};

template <auto Handler>
consteval syscall_slot make_syscall_slot(unsigned listed_words)
{
    using traits = handler_traits<Handler>;
    static_assert(traits::words <= max_call_words);
    u8 words = max(listed_words, traits::words);
    return {traits::invoke, static_cast<u8>(listed_words), words,
            words <= register_words && !traits::takes_frame};
}
