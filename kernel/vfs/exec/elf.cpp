// Loading an ELF program: its segments, its interpreter and the stack that it starts with.
#include "interpreter.h"
#include <asm/uaccess.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/lib/format.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

constexpr size_t max_table_size = 64 * KB;
constexpr size_t stack_alignment = 16;

int elf_load_program(binprm& exec, exception_frame& frame);

constinit binfmt elf_binfmt = {
    .load_program = elf_load_program,
    .load_library = elf_map_library,
    .dump_core = elf_core_dump,
    .min_core_limit = PAGE_SIZE,
};

// Writes words upwards on the new stack. `error` is -EFAULT once one has failed.
struct stack_writer {
    user_ptr<u32> next;
    int error = 0;

    void put(u32 word)
    {
        if (!error)
            error = put_user(word, next++);
    }

    // A vector of the strings that lie from `text` on. Returns where they end.
    uintptr_t put_strings(uintptr_t text, int count)
    {
        for (; count > 0; count--) {
            put(text);
            text += strlen_user(user_ptr<char>(text));
        }
        put(0);
        return text;
    }
};

// From the stack pointer upwards: argc; for an a.out interpreter the addresses of the two vectors; the
// arguments; the environment; the auxiliary vector; a gap; the strings. Leaves the pointer in `arg_pos`.
[[gnu::noinline]] int elf_build_stack_tables(binprm& exec, const elf_image& program,
                                             const program_interpreter& interpreter)
{
    const auxiliary_entry everything[] = {
        {AT_PHDR, program.placed.file_start + program.header.e_phoff},
        {AT_PHENT, sizeof(elf_segment)},
        {AT_PHNUM, program.header.e_phnum},
        {AT_PAGESZ, PAGE_SIZE},
        {AT_BASE, interpreter.base},
        {AT_FLAGS, 0},
        {AT_ENTRY, program.entry()},
        {AT_UID, current->uid},
        {AT_EUID, current->euid},
        {AT_GID, current->gid},
        {AT_EGID, current->egid},
        {AT_HWCAP, 0},
        {AT_NULL, 0},
    };
    constexpr size_t for_interpreter_only = array_size(everything) - 2;
    span auxiliary =
        span(everything).after(interpreter.type == program_interpreter::kind::elf ? 0 : for_interpreter_only);
    bool with_addresses = interpreter.type == program_interpreter::kind::aout;

    size_t words = (with_addresses ? 3 : 1) + (exec.argc + 1) + (exec.envc + 1) + 2 * auxiliary.size();
    uintptr_t strings = exec.arg_pos;
    uintptr_t top = round_down(strings, stack_alignment) - stack_alignment;
    exec.arg_pos = round_down(top - words * sizeof(u32), stack_alignment);

    stack_writer stack{user_ptr<u32>(exec.arg_pos)};
    stack.put(exec.argc);
    if (with_addresses) {
        user_ptr<u32> argv = stack.next + 2;
        stack.put(argv.address());
        stack.put((argv + exec.argc + 1).address());
    }
    mm_struct& mm = *current->mm;
    mm.args_start = strings;
    mm.args_end = mm.env_start = stack.put_strings(strings, exec.argc);
    mm.env_end = stack.put_strings(mm.env_start, exec.envc);
    for (auxiliary_entry entry : auxiliary) {
        stack.put(entry.type);
        stack.put(entry.value);
    }
    mm.stack_start = exec.arg_pos;
    return stack.error;
}

void describe_layout(mm_struct& mm, const elf_image::extent& placed)
{
    mm.code_start = placed.code_start;
    mm.code_end = placed.code_end;
    mm.data_start = placed.data_start;
    mm.data_end = placed.data_end;
    mm.heap_start = mm.heap_end = placed.bss_end;
}

// Programs of that system expect to be able to read through a null pointer.
void map_page_zero()
{
    sem_guard guard(current->mm->map_sem);
    do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
}

// Fills the emptied address space, and tells whether the program can start.
bool build_program(binprm& exec, elf_image& program, program_interpreter& interpreter)
{
    mm_struct& mm = *current->mm;
    describe_layout(mm, {.code_start = 0});
    mm.resident_pages = 0;
    current->flags.clear(task_flag::forked_no_exec);
    u32 personality = interpreter.svr4 ? personality_svr4 : personality_native;
    set_personality(personality);
    current->personality = personality;

    if (setup_arg_pages(exec) || program.map_segments(MAP_EXECUTABLE) || program.map_bss())
        return false;
    if (interpreter.type != program_interpreter::kind::none && !interpreter.map(exec)) {
        printk(KERN_ERR "Unable to load interpreter\n");
        return false;
    }
    describe_layout(mm, program.placed);
    if (interpreter.svr4)
        map_page_zero();

    set_binary_format(elf_binfmt);
    compute_creds(exec);
    return elf_build_stack_tables(exec, program, interpreter) == 0;
}

int read_program(elf_image& program)
{
    if (!program.loadable() || (program.header.e_flags & EF_MIPS_ARCH) ||
        program.header.e_phentsize != sizeof(elf_segment))
        return -ENOEXEC;
    return program.table_size() > max_table_size ? -ENOMEM : program.read_segments();
}

// An a.out interpreter reads the program through a descriptor, whose number is its first argument.
int elf_load_program(binprm& exec, exception_frame& frame)
{
    elf_image program(*exec.file, exec.header_as<elf_header>());
    if (int error = read_program(program))
        return error;
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    install_fd(fd, exec.file.share());
    scope_exit close_program([&] { sys_close(fd); });

    program_interpreter interpreter;
    if (int error = interpreter.find(exec, program))
        return error;
    bool keeps_descriptor = interpreter.type == program_interpreter::kind::aout;
    size_t hidden_argument = 0;
    if (keeps_descriptor && exec.script_depth == 0) {
        char number[12];
        hidden_argument = snprintf(number, sizeof number, "%d", fd) + 1;
        if (int error = prepend_argument(exec, number))
            return error;
    }
    if (int error = flush_old_exec(exec))
        return error;

    if (!build_program(exec, program, interpreter)) {
        force_sig(SIGSEGV, *current);
        return 0;
    }
    if (keeps_descriptor)
        close_program.dismiss();
    current->mm->args_start += hidden_argument;
    bool interpreted = interpreter.type != program_interpreter::kind::none;
    start_user_thread(frame, interpreted ? interpreter.entry : program.entry(), exec.arg_pos);
    if (current->flags.has(task_flag::traced))
        send_sig(SIGTRAP, *current, true);
    return 0;
}

BOOT_CODE void binfmt_elf_init()
{
    register_binfmt(&elf_binfmt);
}
INITCALL(binfmt_elf_init);

} // namespace

void binfmt_elf_exit()
{
    unregister_binfmt(&elf_binfmt);
}
