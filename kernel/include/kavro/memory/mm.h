// Address spaces, and the areas of which they are made.
//
// `map_sem` serialises changes of the areas and page faults; the routines here expect their caller to hold
// it unless they say otherwise. Page-out and truncation do without it: they only take entries away, so
// whoever sleeps must look at an entry again. Routines that name no address space act on the current one.
#pragma once

#include <asm/pgtable.h>
#include <kavro/abi/mman.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/result.h>
#include <kavro/memory/slab.h>

struct file;
struct inode;
struct kiobuf;
struct mm_struct;
struct task;
struct vm_area_struct;

// The first three are the PROT_* bits, and each `may_` bit lies four places above its own.
enum class area_flag : u32 {
    read = 0x1,
    write = 0x2,
    execute = 0x4,
    shared = 0x8, // writes reach the file
    may_read = 0x10,
    may_write = 0x20,
    may_execute = 0x40,
    may_share = 0x80,
    grows_down = 0x100,
    keeps_offset = 0x400, // though anonymous, it merges only where the offsets continue
    deny_write = 0x800,   // nobody may open the file for writing
    executable = 0x1000,  // maps the program's own file
    locked = 0x2000,
    io = 0x4000, // device memory: never dumped
    sequential = 0x8000,
    random = 0x10000,
};
FLAG_ENUM(area_flag);
using area_flags = flags<area_flag>;

inline constexpr area_flags area_all_access = area_flag::read | area_flag::write | area_flag::execute;
inline constexpr area_flags area_may_all =
    area_flag::may_read | area_flag::may_write | area_flag::may_execute;

struct area_operations {
    void (*open)(vm_area_struct& area) = nullptr; // a new area refers to the object, after a split or fork
    void (*close)(vm_area_struct& area) = nullptr;
    void (*unmap)(vm_area_struct& area, uintptr_t start, size_t length) = nullptr; // before the pages go
    int (*sync)(vm_area_struct& area, uintptr_t start, size_t length, unsigned msync_flags) = nullptr;
    // Null is a bus error, and an error is a lack of memory. `no_share` asks for a private copy.
    result<ref<page>> (*nopage)(vm_area_struct& area, uintptr_t address, bool no_share) = nullptr;
    int (*swapout)(page& page, file& file) = nullptr;
};

struct vm_area_struct {
    mm_struct* owner = nullptr;
    uintptr_t start = 0;
    uintptr_t end = 0;
    vm_area_struct* next = nullptr; // by address
    page_protection page_prot;
    area_flags flags;
    s16 tree_height = 0;
    vm_area_struct* tree_left = nullptr;
    vm_area_struct* tree_right = nullptr;
    hash_link share_link;                 // among the areas that map the file
    const area_operations* ops = nullptr; // null for anonymous memory
    u32 file_pgoff = 0;                   // of `start`, in pages
    struct file* file = nullptr;          // holds a reference
    u32 readahead_end = 0;
    void* private_data = nullptr;

    size_t size() const { return end - start; }
    u32 page_count() const { return size() >> PAGE_SHIFT; }
    bool contains(uintptr_t address) const { return start <= address && address < end; }
    bool locked() const { return flags.has(area_flag::locked); }
    bool shared() const { return flags.has(area_flag::shared); }

    // The page of the file that belongs at the address.
    u32 file_index(uintptr_t address) const { return file_pgoff + ((address - start) >> PAGE_SHIFT); }
};

struct mm_struct {
    vm_area_struct* area_list = nullptr;
    vm_area_struct* area_tree = nullptr;  // only once there have been many areas
    vm_area_struct* area_cache = nullptr; // the last one found
    page_directory* pgd = nullptr;
    int user_count = 1; // tasks; the last releases the areas
    int ref_count = 1;  // one for all users, and one for each kernel thread that borrows it
    int area_count = 0;
    semaphore map_sem = {};
    u32 context = 0; // its identifier in the TLB; 0 until it has run
    uintptr_t code_start = 0, code_end = 0;
    uintptr_t data_start = 0, data_end = 0;
    uintptr_t heap_start = 0, heap_end = 0;
    uintptr_t stack_start = 0;
    uintptr_t args_start = 0, args_end = 0;
    uintptr_t env_start = 0, env_end = 0;
    u32 resident_pages = 0;
    u32 total_pages = 0;
    u32 locked_pages = 0;
    area_flags default_area_flags = {};
    u32 swap_budget = 0; // page-out takes from the address space that has most
    uintptr_t swap_cursor = 0;

    auto areas() const
    {
        return look_ahead_iterator(area_list, [](vm_area_struct& area) { return area.next; });
    }
};

// What the first task runs on: the kernel's page directory, and no user areas.
extern mm_struct init_mm;

extern object_cache<vm_area_struct> area_record_cache;
extern object_cache<mm_struct> map_record_cache;

// Only shared areas are ever mapped writable at once: a private page must fault to be copied.
constexpr page_protection area_page_protection(area_flags kind)
{
    if (!kind.has_any(area_all_access))
        return protection_none;
    return kind.has_all(area_flag::shared | area_flag::write) ? protection_shared : protection_read;
}

// Areas

// The first area that ends above the address. It may also begin above it.
vm_area_struct* find_vma(mm_struct* mm, uintptr_t address);

// Also gives the area before that one, or the last of all when there is none.
vm_area_struct* find_vma_prev(mm_struct& mm, uintptr_t address, vm_area_struct*& previous);

// The area that holds the address, after growing a stack down to it; null when there is none.
vm_area_struct* find_vma_grow_stack(task& owner, uintptr_t address);

// 0, or -ENOMEM when the current task's limits forbid it.
int grow_stack_area(vm_area_struct& area, uintptr_t address);

// Links a finished area into its address space and its file, to which it denies writers if it says so.
void insert_vm_struct(mm_struct& mm, vm_area_struct& area);

// May free any area that the range touches.
void merge_adjacent_areas(mm_struct& mm, uintptr_t start, uintptr_t end);
// An address space gets a tree of its areas once it has so many; with fewer, walking the list is as quick.
inline constexpr int areas_for_tree = 32;
void build_vma_tree(mm_struct& mm);

// Where `length` bytes fit, at the hint or above it; 0 when they do nowhere.
uintptr_t get_unmapped_area(uintptr_t hint, size_t length);
bool may_commit_pages(long pages);

// These two give the address, or an error: tell them apart with `is_error_value`.
long do_mmap_pgoff(file* file, uintptr_t address, size_t length, unsigned protection, unsigned map_flags,
                   u32 page_offset);
long do_brk(uintptr_t address, size_t length);
int do_munmap(uintptr_t address, size_t length);

// Removes every area and page table, when there are no users. It flushes neither caches nor TLB.
void exit_mmap(mm_struct& mm);

// Faults

enum class fault_result : int { out_of_memory = -1, bus_error = 0, resolved = 1 };

// The caller has checked that the area allows the access. `faulting` is charged with the fault.
fault_result handle_area_fault(task& faulting, vm_area_struct& area, uintptr_t address, bool write);

// Brings in a range of one area: 0, or -ENOMEM.
int fault_in_range(mm_struct& mm, uintptr_t start, uintptr_t end);

// Page tables. The caller of the first two flushes the caches before, and the TLB after.

// For fork: shares the area's pages with the child, private ones until either writes. 0 or -ENOMEM.
int copy_area_page_tables(mm_struct& child, mm_struct& parent, const vm_area_struct& area);
void release_page_range(mm_struct& mm, uintptr_t address, size_t size);

// `release_page_range` with those flushes.
void unmap_page_range(mm_struct& mm, uintptr_t start, uintptr_t end);
void release_page_tables(mm_struct& mm, size_t first_slot, size_t count);
void check_pgtable_cache();

// For devices: 0 or -ENOMEM. The second maps only reserved pages and what lies beyond RAM.
int map_zero_pages(uintptr_t address, size_t size, page_protection protection);
int remap_page_range(uintptr_t address, uintptr_t physical, size_t size, page_protection protection);

// There is no shared anonymous memory: -EINVAL.
int shm_zero_mapping_setup(vm_area_struct& area);

// Null when the entry is not present, or maps no RAM.
page* user_page_of(uintptr_t address);

// Sets the file's size, after taking what lies beyond it out of the page cache and of all mappings.
// The caller holds `i_sem`, and no `map_sem`.
void vmtruncate(inode& node, loff_t size);

// Direct I/O

// Pins the pages of a user range; takes `map_sem` itself. `into_memory`: the device will write them.
int map_user_kiobuf(bool into_memory, kiobuf& transfer, uintptr_t address, size_t length);
void unmap_kiobuf(kiobuf& transfer);

// Locks all the pages or none: -EAGAIN while somebody holds one, -EINVAL when one occurs twice.
int lock_kiovec(int count, kiobuf** vector, bool wait);
int unlock_kiovec(int count, kiobuf** vector);

void vma_init();
