// An exec in progress, and the steps that every executable format takes with it.
//
// A loader may fail and return until it calls `flush_old_exec`. After that the old program is gone, and
// all that a failure can do is end the task.
#pragma once

#include <kavro/memory/page.h>
#include <kavro/vfs/binfmt.h>
#include <kavro/vfs/file.h>

inline constexpr size_t max_arg_pages = 32;
inline constexpr size_t arg_area_size = max_arg_pages * PAGE_SIZE;

struct binprm {
    alignas(u32) char header[128] = {}; // the file's first bytes, and zeros beyond its end

    // The strings grow downwards from the top of these pages, which become the top of the stack. The two
    // positions are offsets into them, and user addresses once they are mapped.
    ref<page> arg_pages[max_arg_pages];
    uintptr_t arg_pos = arg_area_size - sizeof(u32);
    uintptr_t exec_name_pos = 0;
    int argc = 0;
    int envc = 0;

    int script_depth = 0;
    ref<struct file> file;
    const char* filename = nullptr;

    uid_t new_uid = 0;
    gid_t new_gid = 0;
    u32 new_inheritable = 0;
    u32 new_permitted = 0;
    u32 new_effective = 0;

    template <typename Header>
    const Header& header_as() const
    {
        static_assert(sizeof(Header) <= sizeof header);
        return *reinterpret_cast<const Header*>(header);
    }
};

// The entries before the null; -E2BIG when there are more than `limit`.
int count_user_pointers(user_strings array, int limit);

// Both put the strings below those that are there, in their own order. They leave `argc` to the caller.
int copy_user_strings(int count, user_strings array, binprm& exec);
int copy_strings_kernel(int count, const char* const* array, binprm& exec);

// Gives the program a new first argument, or takes that away.
int prepend_argument(binprm& exec, const char* text);
void remove_arg_zero(binprm& exec);

// Checks that `exec.file` may be run, works out with what rights, and reads its header.
int prepare_binprm(binprm& exec);
int search_binary_handler(binprm& exec, exception_frame& frame);

int flush_old_exec(binprm& exec);
int setup_arg_pages(binprm& exec);
void compute_creds(binprm& exec);

// Moves the current task, and its pin, to the format.
void set_binary_format(binfmt& format);

void binfmt_script_exit();
void binfmt_elf_exit();
