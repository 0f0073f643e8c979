// The system calls of memory management. Those that give an address give an error in its place.
#pragma once

#include <kavro/lib/types.h>

struct exception_frame;

long sys_brk(uintptr_t wanted);
long sys_munmap(uintptr_t address, size_t length);
long sys_mprotect(uintptr_t start, size_t length, unsigned protection);

// Listed with four arguments. It fetches the fifth, the new address, only when the flags call for one.
long sys_mremap(exception_frame& frame, uintptr_t address, size_t old_length, size_t new_length,
                unsigned remap_flags);

long sys_mlock(uintptr_t start, size_t length);
long sys_munlock(uintptr_t start, size_t length);
long sys_mlockall(unsigned which);
long sys_munlockall();

long sys_msync(uintptr_t start, size_t length, unsigned msync_flags);
long sys_mincore(uintptr_t start, size_t length, user_ptr<u8> vector);
long sys_madvise(uintptr_t start, size_t length, int advice);

long sys_sendfile(unsigned out_fd, unsigned in_fd, user_ptr<off_t> offset, size_t count);

long sys_swapon(user_ptr<const char> path, unsigned swap_flags);
long sys_swapoff(user_ptr<const char> path);
