// Start-up: each subsystem comes up in a fixed order with interrupts off, then the caches that need the
// memory size, then the first kernel thread; the boot context becomes the idle task.
//
// All of this but the init thread's body is boot-only code, freed once the root is mounted.
#include "start.h"
#include <asm/delay.h>
#include <asm/irq.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/syscall_table.h>
#include <asm/thread_state.h>
#include <asm/time.h>
#include <kavro/abi/fcntl.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/system.h>
#include <kavro/lib/span.h>
#include <kavro/memory/bootmem.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/net/syscalls.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/kiobuf.h>
#include <kavro/vfs/superblock.h>

// kernel_boot brings the machine up on the boot context and ends in the idle loop, while
// init_process_thread does the rest on a thread of its own and then becomes the first user program
// through execve. Two variables choose optional steps: profile_shift turns on the profile buffer
// and init_command_path names a program to try first.
extern "C" const initcall initcall_table[], initcall_table_end[];
extern "C" char image_entry[];

namespace {

constexpr size_t profile_alignment = 32;
constexpr uintptr_t profile_goal = 0x1000000;
constexpr u32 init_thread_shares = CLONE_FS | CLONE_FILES | CLONE_SIGHAND;

BOOT_CODE void set_up_profiling()
{
    if (profile_shift == 0)
        return;
    // One counter serves 2^profile_shift bytes of kernel text: with a shift of 2, 0x100000 bytes
    // of text need 0x40000 counters.
    profile_length = (address_of(_etext) - address_of(image_entry)) >> profile_shift;
    size_t bytes = profile_length * sizeof(u32) + PAGE_SIZE - 1;
    profile_buffer = static_cast<u32*>(bootmem_alloc(bytes, profile_alignment, profile_goal));
}

// Interrupts on, in kernel mode, at the base exception level.
BOOT_CODE void enable_interrupts_first_time()
{
    constexpr u32 level_and_mode_bits = 0x1f, kept_enable_bit = 0x1e;
    // The OR sets the low five bits to 11111 and the XOR with 11110 leaves 00001; the higher bits
    // keep their values.
    write_status((read_status() | level_and_mode_bits) ^ kept_enable_bit);
}

// Runs after arch_memory_init, since several tables are sized by num_physpages. The general size
// caches come first.
BOOT_CODE void create_caches()
{
    kmem_cache_sizes_init();
    proc_tree_init();
    process_limits_init(num_physpages);
    files_cache_init();
    dentry_cache_init();
    vma_init();
    buffer_cache_init(num_physpages);
    page_hash_init(num_physpages);
    kiobuf_cache_init();
    signals_init();
    bdev_cache_init();
    inode_cache_init();
    filp_cache_init();
}

BOOT_CODE void run_initcalls()
{
    for (initcall routine : span(initcall_table, initcall_table_end))
        routine();
}

BOOT_CODE void basic_setup()
{
    orphan_reaper = current;
    sock_layer_init();
    run_initcalls();
    fs_builtin_setup();
    mount_root();
}

// Returns only if execve failed, which lets the caller try the next path.
void run_init_program(const char* path)
{
    kernel_syscall(call_number::execve, address_of(path), address_of(init_argv), address_of(init_envp));
}

int init_process_thread(void*)
{
    basic_setup();
    // From here on nothing marked BOOT_CODE may be called, which is why this function and
    // run_init_program are not marked so.
    free_init_memory();

    if (kernel_syscall(call_number::open, address_of("/dev/console"), O_RDWR, 0) < 0)
        printk("Warning: unable to open an initial console.\n");
    // The two calls copy descriptor 0, the console, to 1 and 2, giving init its standard input,
    // output and error.
    kernel_syscall(call_number::dup, 0);
    kernel_syscall(call_number::dup, 0);

    if (init_command_path)
        run_init_program(init_command_path);
    const char* const fallbacks[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char* path : fallbacks)
        run_init_program(path);
    panic("No init found.  Try passing init= option to kernel.");
}

} // namespace

// The slots not listed are null and end the vectors for execve, so at least one must stay free.
constinit const char* init_argv[init_vector_slots] = {"init"};
constinit const char* init_envp[init_vector_slots] = {"HOME=/", "TERM=kavro"};
const char* init_command_path;

unsigned profile_shift;
unsigned profile_length;
u32* profile_buffer;

const char version_banner[] =
    "Kavro version " KAVRO_RELEASE " (builder@kavro) (clang " __clang_version__ ") " KAVRO_VERSION "\n";

BOOT_CODE void kernel_boot()
{
    printk("%s", version_banner);
    char* line = arch_machine_setup();
    install_trap_vectors();
    vr41xx_irq_init();
    scheduler_init();
    vr41xx_time_init();
    softirq_boot_init();
    parse_boot_options(line);
    tty_early_init();
    kernel_symbols_init();
    set_up_profiling();
    slab_early_init();

    enable_interrupts_first_time();
    // The delay loop is measured against timer ticks, so interrupts must be on by now.
    calibrate_delay_loop();
    arch_memory_init();
    create_caches();
    check_wait_instruction();
    printk("Core set-up done.\n");

    kernel_thread(init_process_thread, nullptr, init_thread_shares);
    // Makes the idle loop give way to the new init thread at once.
    current->resched_needed = 1;
    idle_loop();
}
