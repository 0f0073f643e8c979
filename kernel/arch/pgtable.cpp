// The pages that page tables and directories are made of, and the cache of those that are free.
//
// A cached page is ready for use: a table is empty, and a directory has the kernel's half and nothing else.
// Only tasks come here. Allocation may sleep, so a slot is looked at again afterwards.
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <kavro/core/log.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>

// Supplies page tables and page directories, keeping released ones on two free lists so that they
// need not be built again. A lookup fills an empty directory slot from the list or the page
// allocator, then returns the entry for the address. A slot with an impossible pointer is
// redirected to a shared scratch table and the lookup returns null. Cached directories receive
// changes to kernel slots while they wait, so they can be handed out unchanged.
alignas(PAGE_SIZE) page_directory kernel_page_dir;
alignas(PAGE_SIZE) pte invalid_pte_table[entries_per_table];
page_directory* current_page_dir;

pgtable_cache_limits pgtable_cache_marks = {.low = 25, .high = 50};
// Counts both lists together; push and pop keep it in step.
int pgtable_cache_count;

namespace {

alignas(PAGE_SIZE) u8 scratch_page[PAGE_SIZE];
// Shared by all slots that were found bad, so it must never reach a free list.
alignas(PAGE_SIZE) pte scratch_table[entries_per_table];

// The link borrows a page's first word, which in both kinds of page equals the second.
class free_table_list {
public:
    struct link {
        link* next;
        link* second_word;
    };

    // The first two words of the page must be equal, because the link destroys the first and pop
    // restores it from the second.
    void push(void* free)
    {
        pages.push_front(*static_cast<link*>(free));
        pgtable_cache_count++;
    }

    void* pop()
    {
        link* taken = pages.pop_front();
        if (taken) {
            taken->next = taken->second_word;
            pgtable_cache_count--;
        }
        return taken;
    }

    // Open to set_slot_in_cached_dirs, which walks the waiting directories.
    slist<link, &link::next> pages;
};

constinit free_table_list pgdir_page_cache;
constinit free_table_list pte_page_cache;

[[gnu::noinline]] void fill_slot(page_dir_slot& slot, mem_flags how)
{
    // A page from the list is empty already; only one fresh from the allocator has to be cleared.
    void* table = pte_page_cache.pop();
    if (!table) {
        table = get_free_pages(how, 0);
        if (table)
            _clear_page(table);
    }
    // Another task may have filled the slot while the allocation slept. Its table stays, and the
    // page obtained here goes back. A failed allocation also takes the other branch, with a null
    // pointer.
    if (table && slot.empty())
        slot.table = static_cast<pte*>(table);
    else
        free_pages(table, 0);
}

pte* entry_through(page_dir_slot& slot, uintptr_t address, mem_flags how, void (*report_bad)(page_dir_slot&))
{
    if (slot.empty())
        fill_slot(slot, how);
    // A slot that could not be filled is tested too, so the table of an empty slot must lie in the
    // range that bad() accepts.
    if (slot.bad()) [[unlikely]] {
        report_bad(slot);
        return nullptr;
    }
    return slot.empty() ? nullptr : slot.entry(address);
}

} // namespace

bool page_dir_slot::bad() const
{
    return address_of(table) < cached_segment || address_of(table) >= high_memory;
}

void init_user_page_dir(page_dir_slot* slots)
{
#pragma unroll 16
    for (size_t i = 0; i < user_dir_slots; i++)
        slots[i].clear();
}

pte* pte_alloc(page_dir_slot& slot, uintptr_t address)
{
    return entry_through(slot, address, MEM_KERNEL, report_bad_pmd);
}

pte* pte_alloc_kernel(page_dir_slot& slot, uintptr_t address)
{
    return entry_through(slot, address, MEM_USER, report_bad_kernel_pmd);
}

page_directory* alloc_page_dir()
{
    // Needs no preparation, since its kernel half was kept up to date while it was cached.
    if (void* cached = pgdir_page_cache.pop())
        return static_cast<page_directory*>(cached);
    auto* directory = static_cast<page_directory*>(get_free_pages(MEM_KERNEL, 0));
    if (directory) {
        init_user_page_dir(directory->slots);
        take_kernel_slots(*directory);
    }
    return directory;
}

void free_page_dir(page_directory* directory)
{
    bug_on(directory == &kernel_page_dir);
    // The kernel half may have fallen behind while the directory was in use, so it is refreshed
    // before it joins the list. The user half must already be empty.
    take_kernel_slots(*directory);
    pgdir_page_cache.push(directory);
}

void free_page_table(pte* table)
{
    if (table != scratch_table)
        pte_page_cache.push(table);
}

void set_slot_in_cached_dirs(uintptr_t address, page_dir_slot slot)
{
    // The address must belong to the kernel's half: the first slot of a cached directory holds the
    // list link.
    for (free_table_list::link& cached : pgdir_page_cache.pages)
        reinterpret_cast<page_directory&>(cached).slot(address) = slot;
}

void take_kernel_slots(page_directory& directory)
{
    // Copies from the first kernel slot to the end. With 1024 slots, 512 of them for programs,
    // that would be slots 512 to 1023.
    memcpy(&directory.slot(user_space_end), &kernel_page_dir.slot(user_space_end),
           (entries_per_table - user_dir_slots) * sizeof(page_dir_slot));
}

int trim_pgtable_cache(int low, int high)
{
    int before = pgtable_cache_count;
    // Trimming starts only above `high` but then goes on down to `low`. From 51 pages with limits
    // 25 and 50, thirteen rounds of two leave 25, and 26 is returned. A round can overshoot by
    // one, and pops null from a list that has run out. A negative `low` counts as 0, or the loop
    // would not end once both lists were empty.
    while (before > high && pgtable_cache_count > max(low, 0)) {
        free_pages(pgdir_page_cache.pop(), 0);
        free_pages(pte_page_cache.pop(), 0);
    }
    return before - pgtable_cache_count;
}

pte scratch_page_entry()
{
    // Cleared on each use, which wipes whatever was stored through earlier mappings.
    _clear_page(scratch_page);
    return pte::of_frame(virt_to_phys(scratch_page) >> PAGE_SHIFT, protection_written);
}

pte* scratch_page_table()
{
    pte scratch = scratch_page_entry();
    for (pte& entry : scratch_table)
        entry = scratch;
    return scratch_table;
}

void report_bad_pmd(page_dir_slot& slot)
{
    printk("Bad pmd in pte_alloc: %08lx\n", address_of(slot.table));
    // Later walks through this slot reach the scratch page instead of following the bad pointer.
    slot.table = scratch_page_table();
}

void report_bad_kernel_pmd(page_dir_slot& slot)
{
    printk("Bad pmd in pte_alloc_kernel: %08lx\n", address_of(slot.table));
    slot.table = scratch_page_table();
}
