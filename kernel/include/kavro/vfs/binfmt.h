// Running programs, and the registry of the formats in which they come.
#pragma once

#include <kavro/lib/result.h>

struct binprm;
struct exception_frame;
struct file;
struct module;

// Both loaders answer -ENOEXEC for a file of another format, and then the next format is asked.
struct binfmt {
    binfmt* next = nullptr;
    module* owner = nullptr;
    int (*load_program)(binprm& exec, exception_frame& frame) = nullptr;
    int (*load_library)(file& library) = nullptr;
    bool (*dump_core)(int signal, const exception_frame& frame, file& core) = nullptr;
    u32 min_core_limit = 0;
};

int register_binfmt(binfmt* format);
int unregister_binfmt(binfmt* format);

using user_strings = user_ptr<const user_ptr<const char>>;

// On success the frame starts the new program.
int do_execve(const char* path, user_strings argv, user_strings envp, exception_frame& frame);

// Opens a regular file that the caller may execute.
result<ref<file>> open_exec(const char* path);

// Reads into kernel memory, leaving the file's position alone.
long kernel_read(file& from, u32 offset, void* buffer, size_t count);

// For a task that a signal is ending. Tells whether a core file was written.
bool write_core_file(int signal, const exception_frame& frame);

long sys_uselib(user_ptr<const char> path);
