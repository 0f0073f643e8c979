// The symbols that the kernel exports to modules, each under its plain name.
//
// The loader in user space links a module against these names, so a module declares what it uses with
// C linkage and the name given here. The assembler places the records; the function that holds them is
// never called.
#include <asm/checksum.h>
#include <asm/delay.h>
#include <asm/machine.h>
#include <asm/pgtable.h>
#include <asm/thread_state.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <kavro/chardev/misc.h>
#include <kavro/chardev/random.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/capability.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/resource.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/signal.h>
#include <kavro/core/system.h>
#include <kavro/core/time.h>
#include <kavro/core/timer.h>
#include <kavro/core/unconfigured.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/tty/driver.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/superblock.h>

namespace {

// Emits one export record per line for the module loader and does no work at run time. The
// function only gives the assembler output a place to stand. Since nothing calls it and it is
// local to this file, the compiler would drop it with all its records but for the used attribute.
// Functions and variables are exported alike, and the groups merely sort them for the reader.
// Taking a line out breaks the loading of any module that uses that name.
[[gnu::used]] void exported_symbols()
{
    // The kernel log, start-up and the machine
    EXPORT_SYMBOL(printk);
    EXPORT_SYMBOL(panic);
    EXPORT_SYMBOL(console_loglevel);
    EXPORT_SYMBOL(console_print);
    EXPORT_SYMBOL(register_console);
    EXPORT_SYMBOL(unregister_console);
    EXPORT_SYMBOL(get_option);
    EXPORT_SYMBOL(get_options);
    EXPORT_SYMBOL(get_module_symbol);
    EXPORT_SYMBOL(loops_per_sec);
    EXPORT_SYMBOL(machine_restart);
    EXPORT_SYMBOL(machine_halt);
    EXPORT_SYMBOL(machine_power_off);
    EXPORT_SYMBOL(system_utsname);
    EXPORT_SYMBOL(lookup_exec_domain);
    EXPORT_SYMBOL(ioport_resource);
    EXPORT_SYMBOL(iomem_resource);
    EXPORT_SYMBOL(register_sysctl_table);
    EXPORT_SYMBOL(unregister_sysctl_table);
    EXPORT_SYMBOL(sysctl_string);
    EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

    // Tasks, time and sleeping
    EXPORT_SYMBOL(jiffies);
    EXPORT_SYMBOL(xtime);
    EXPORT_SYMBOL(do_gettimeofday);
    EXPORT_SYMBOL(add_timer);
    // A module has to delete its pending timers before it is unloaded, or the timer would fire
    // into code that is gone.
    EXPORT_SYMBOL(del_timer);
    EXPORT_SYMBOL(mod_timer);
    EXPORT_SYMBOL(schedule);
    EXPORT_SYMBOL(schedule_timeout);
    EXPORT_SYMBOL(sleep_on);
    EXPORT_SYMBOL(interruptible_sleep_on);
    EXPORT_SYMBOL(__wake_up);
    EXPORT_SYMBOL(sem_down);
    EXPORT_SYMBOL(sem_up);
    EXPORT_SYMBOL(__down);
    EXPORT_SYMBOL(__up);
    EXPORT_SYMBOL(send_sig);
    EXPORT_SYMBOL(kill_proc);
    EXPORT_SYMBOL(kill_pg);
    EXPORT_SYMBOL(capable);
    EXPORT_SYMBOL(in_group_p);
    // Threads started by a module come through create_process as well, so its limits on tasks hold
    // for them too.
    EXPORT_SYMBOL(kernel_thread);

    // Memory
    EXPORT_SYMBOL(kmalloc);
    EXPORT_SYMBOL(kfree);
    EXPORT_SYMBOL(vmalloc);
    EXPORT_SYMBOL(vfree);
    // The order given here must be given again to free_pages, as create_process and creation_undo
    // do with task_block_order.
    EXPORT_SYMBOL(get_free_pages);
    EXPORT_SYMBOL(free_pages);
    // The kernel's own address space. destroy_mm panics on it, so a module that takes references
    // must drop no more than it took.
    EXPORT_SYMBOL(init_mm);
    EXPORT_SYMBOL(invalid_pte_table);
    EXPORT_SYMBOL(generic_file_read);
    EXPORT_SYMBOL(generic_file_write);
    EXPORT_SYMBOL(generic_file_mmap);
    EXPORT_SYMBOL(do_generic_file_read);
    EXPORT_SYMBOL(filemap_nopage);
    EXPORT_SYMBOL(filemap_swapout);
    EXPORT_SYMBOL(filemap_sync);
    EXPORT_SYMBOL(page_hash_table);

    // The library
    EXPORT_SYMBOL(memset);
    EXPORT_SYMBOL(memcpy);
    EXPORT_SYMBOL(memmove);
    EXPORT_SYMBOL(memcmp);
    EXPORT_SYMBOL(strlen);
    EXPORT_SYMBOL(strcmp);
    EXPORT_SYMBOL(strncmp);
    EXPORT_SYMBOL(strchr);
    EXPORT_SYMBOL(simple_strtoul);
    EXPORT_SYMBOL(___strtok);
    EXPORT_SYMBOL(sprintf);
    EXPORT_SYMBOL(snprintf);
    EXPORT_SYMBOL(vsprintf);
    EXPORT_SYMBOL(_ctype);
    EXPORT_SYMBOL(__copy_user);
    EXPORT_SYMBOL(__bzero);
    EXPORT_SYMBOL(__strncpy_from_user_asm);
    EXPORT_SYMBOL(__strlen_user_asm);
    EXPORT_SYMBOL(__strnlen_user_asm);
    EXPORT_SYMBOL(csum_partial);
    EXPORT_SYMBOL(csum_partial_copy);

    // Files and devices
    EXPORT_SYMBOL(register_chrdev);
    EXPORT_SYMBOL(unregister_chrdev);
    EXPORT_SYMBOL(register_blkdev);
    EXPORT_SYMBOL(unregister_blkdev);
    EXPORT_SYMBOL(register_filesystem);
    EXPORT_SYMBOL(unregister_filesystem);
    EXPORT_SYMBOL(generic_read_dir);
    EXPORT_SYMBOL(def_blk_fops);
    EXPORT_SYMBOL(block_write);
    EXPORT_SYMBOL(breada);
    EXPORT_SYMBOL(ROOT_DEV);
    EXPORT_SYMBOL(file_lock_table);
    EXPORT_SYMBOL(posix_lock_file);
    EXPORT_SYMBOL(locks_mandatory_area);
    EXPORT_SYMBOL(misc_register);
    EXPORT_SYMBOL(misc_deregister);
    EXPORT_SYMBOL(batch_entropy_store);
    EXPORT_SYMBOL(tty_register_driver);
    EXPORT_SYMBOL(tty_unregister_driver);
    EXPORT_SYMBOL(create_proc_entry);
    EXPORT_SYMBOL(create_proc_read_entry);
    EXPORT_SYMBOL(proc_mkdir);
    EXPORT_SYMBOL(remove_proc_entry);
    EXPORT_SYMBOL(proc_root);
}

} // namespace
