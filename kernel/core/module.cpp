// Loadable modules: the list of their records, the calls by which a loader in user space reserves memory
// for one, hands over the linked image and takes it away again, and the questions that the loader asks.
//
// The kernel does no relocation: the loader links the image against the address that create_module gave
// and against the symbols that the kernel and the other modules export. The kernel's own record is always
// last in the list and carries the kernel's table.
//
// The calls run under `module_sem`, one at a time, so a record that one of them sleeps on (copying from or
// to the program) cannot be freed by another. `module_try_get` and the /proc texts take no lock: they do
// not sleep while they look at the list.
#include <asm/cache.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <kavro/abi/module.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/vmalloc.h>

namespace {

// The kernel itself: always running, never freed, and the last of the list.
constinit module kernel_module_record = {
    .size_of_struct = sizeof(module),
    .name = "",
    .use_count = 1,
    .flags = module_flag::running,
    .ex_table_start = __ex_table_begin,
    .ex_table_end = __ex_table_end,
};

constexpr u32 module_record_size = sizeof(module);
// The limits, both included, for the header size that the image states in its first word.
constexpr u32 smallest_header = 60;
constexpr u32 largest_header = 136;
// Counts the terminator, so the longest name accepted has `PAGE_SIZE - 1` characters.
constexpr size_t name_limit = PAGE_SIZE;
constexpr size_t kernel_syms_name_size = sizeof kernel_symbol_record::name;

constinit semaphore module_sem;

// Tells whether a record's symbols and dependencies may be used. A module that was created but not
// yet initialized is not live, and neither is one whose removal has begun, even while its cleanup
// runs.
bool is_live(const module& each)
{
    return each.flags.has_any(module_flag::running | module_flag::initializing) &&
           !each.flags.has(module_flag::deleted);
}

// Goes by address, because the kernel's record has an empty name.
bool is_kernel(const module& each)
{
    return &each == &kernel_module_record;
}

// A module name copied from the program into a page of its own.
class module_name : pinned {
public:
    // A constructor cannot return an error, so it is kept for `error()`. The text is meaningful
    // only when that gives 0, and `length()` leaves out the terminator.
    explicit module_name(user_ptr<const char> name)
    {
        if (!page_) {
            error_ = -ENOMEM;
            return;
        }
        long length = strncpy_from_user(page_.data(), name, name_limit);
        if (length < 0)
            error_ = -EFAULT;
        else if (length == 0)
            error_ = -EINVAL;
        else if (static_cast<size_t>(length) >= name_limit)
            error_ = -ENAMETOOLONG;
        length_ = length;
    }

    int error() const { return error_; }
    const char* text() const { return page_.data(); }
    size_t length() const { return length_; }

private:
    page_buffer page_;
    int error_ = 0;
    size_t length_ = 0;
};

// Finds a module in any state, also an uninitialized one; callers that need a live module test
// that themselves. The kernel's record is passed over, so no name can lead to its removal.
module* lookup_module_by_name(const char* name)
{
    for (module& each : loaded_modules)
        if (!is_kernel(each) && strcmp(each.name, name) == 0)
            return &each;
    return nullptr;
}

// The loaded module that a name from a program gives: 0, or why there is none.
int find_loaded_module(const module_name& name, module*& found)
{
    // A bad name leaves `found` untouched, while an unknown one sets it to null.
    if (name.error())
        return name.error();
    found = lookup_module_by_name(name.text());
    return found ? 0 : -ENOENT;
}

// Only compares addresses and never follows `wanted`, so it can be asked about a pointer that came
// straight from a module image.
bool listed(const module* wanted)
{
    for (module& each : loaded_modules)
        if (&each == wanted)
            return true;
    return false;
}

// Zero means that the module may go. A module with its own `can_unload` answers instead of the use
// count, but the field is looked at only if the record is stated to be long enough to contain it.
int busy_count(const module& each)
{
    if (each.size_of_struct >= module_record_size && each.can_unload)
        return each.can_unload();
    return each.use_count;
}

// Takes a record out of the list of those that refer to the needed module. Working on the address
// of the link treats the head and the middle alike, and a record that is not in the list changes
// nothing.
void unlink_referrer(module_dependency& dependency)
{
    module_dependency** place = &dependency.needed->refs;
    while (*place && *place != &dependency)
        place = &(*place)->next_referrer;
    if (*place)
        *place = dependency.next_referrer;
}

// Undoes a module in a fixed order: its cleanup while everything is still in place, then its
// dependency links, then the list entry, and the memory last. With `tag`, a needed module that
// loses its last referrer is marked `just_freed` for `clean_up_unused_modules`.
void release_module_record(module& gone, bool tag)
{
    // A module that was never initialized, or whose init failed, has nothing to clean up; only its
    // links and memory go.
    if (gone.flags.has(module_flag::running)) {
        if (gone.cleanup)
            gone.cleanup();
        gone.flags.clear(module_flag::running);
    }
    for (u32 i = 0; i < gone.ndeps; i++) {
        module* needed = gone.deps[i].needed;
        // The dependency records lie in the memory that is about to be freed, so no other module's
        // `refs` may still lead to them.
        unlink_referrer(gone.deps[i]);
        if (tag && !needed->refs)
            needed->flags.set(module_flag::just_freed);
    }
    loaded_modules.remove(gone);
    vfree(&gone);
}

// The checks of a new header against the memory that create_module gave.
class module_bounds {
public:
    // The lower bound leaves out the record itself. The upper one comes from the size that the
    // kernel stored at creation, so the new header cannot widen the range.
    module_bounds(const module& created)
        : low_(address_of(&created) + module_record_size), high_(address_of(&created) + created.size)
    {}

    // The `count` records of `size` bytes at `address` lie inside, without overflow.
    bool holds(const void* address, size_t count, size_t size) const
    {
        uintptr_t at = address_of(address);
        if (at < low_ || at > high_)
            return false;
        // Divides the space left instead of multiplying. A count of 0x20000000 with records of 8
        // bytes would give 0 in 32 bits and seem to fit; here it is compared with the number of
        // records that there is room for.
        return count <= (high_ - at) / size;
    }

    bool holds_code(const void* address) const
    {
        uintptr_t at = address_of(address);
        // The end is excluded, since an entry point needs at least one byte of code. In `holds`
        // the end itself is allowed, for zero records.
        return at >= low_ && at < high_;
    }

    bool holds_table(const extable_entry* start, const extable_entry* end) const
    {
        uintptr_t first = address_of(start), last = address_of(end);
        // Entries are 8 bytes, and the distance has to be a whole number of them. A module without
        // a table gives null for both ends and passes.
        if (last < first || (last - first) % sizeof(u32[2]) != 0)
            return false;
        return !start || (first >= low_ && last < high_);
    }

private:
    uintptr_t low_;
    uintptr_t high_;
};

// A template because `init`, `cleanup` and `can_unload` are functions of different types.
template <typename Function>
const void* code_address(Function function)
{
    return reinterpret_cast<const void*>(function);
}

// Works on the kernel's copy of the header, which the program can no longer change. Nothing has
// been modified when it refuses, so the caller can simply return the error.
int check_module_header(const module& created, const module& fresh, size_t name_length)
{
    module_bounds bounds(created);
    auto refuse = [](const char* message) {
        printk(KERN_ERR "init_module: %s\n", message);
        return -EINVAL;
    };
    if (fresh.size < module_record_size)
        return refuse("Size of initialized module is too small.");
    if (fresh.size > created.size)
        return refuse("Size of initialized module exceeds size of created module.");
    // One more than the name's length, so that the terminator lies inside too.
    if (!bounds.holds(fresh.name, name_length + 1, 1))
        return refuse("mod->name out of bounds.");
    // With a count of zero the pointer is never followed, so its value does not matter. The same
    // holds for `deps`.
    if (fresh.nsyms && !bounds.holds(fresh.syms, fresh.nsyms, sizeof(module_symbol)))
        return refuse("mod->syms out of bounds.");
    if (fresh.ndeps && !bounds.holds(fresh.deps, fresh.ndeps, sizeof(module_dependency)))
        return refuse("mod->deps out of bounds.");
    if (fresh.init && !bounds.holds_code(code_address(fresh.init)))
        return refuse("mod->init out of bounds.");
    if (fresh.cleanup && !bounds.holds_code(code_address(fresh.cleanup)))
        return refuse("mod->cleanup out of bounds.");
    if (!bounds.holds_table(fresh.ex_table_start, fresh.ex_table_end))
        return refuse("mod->ex_table_* invalid.");
    // The loader may ask for `autoclean` and nothing else; the other flags record states that the
    // kernel sets itself.
    if (fresh.flags.without(module_flag::autoclean).raw())
        return refuse("mod->flags invalid.");
    if (fresh.size_of_struct >= module_record_size && fresh.can_unload &&
        !bounds.holds_code(code_address(fresh.can_unload)))
        return refuse("mod->can_unload out of bounds.");
    return 0;
}

// Links the dependency records into the modules they name; on a failure, takes back those it linked.
int link_dependencies(module& loading, module_dependency* deps, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        module_dependency& dependency = deps[i];
        int error = 0;
        // A module that referred to itself would always have a referrer, and `sys_delete_module`
        // would refuse it for ever.
        if (dependency.needed == &loading) {
            printk(KERN_ERR "init_module: self-referential dependency in mod->deps.\n");
            error = -EINVAL;
        } else if (!listed(dependency.needed) || is_kernel(*dependency.needed)) {
            printk(KERN_ERR "init_module: found dependency that is (no longer?) a module.\n");
            error = -EINVAL;
        }
        if (error) {
            // Takes back only the records before the failing one: a failure at 2 unlinks 1 and
            // then 0. Record 2 was not linked yet.
            while (i-- > 0)
                unlink_referrer(deps[i]);
            return error;
        }
        dependency.referrer = &loading;
        dependency.next_referrer = dependency.needed->refs;
        dependency.needed->refs = &dependency;
        // Makes the needed module a candidate for the automatic clean-up once its last referrer
        // has gone.
        dependency.needed->flags.set(module_flag::used_once);
    }
    return 0;
}

int init_module_locked(user_ptr<const char> name_pointer, uintptr_t image)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    module_name name(name_pointer);
    module* found;
    if (int error = find_loaded_module(name, found))
        return error;
    module& created = *found;
    // Only an idle record can be filled. A failed init clears `initializing`, so the module can be
    // initialized again.
    if (created.flags.has_any(module_flag::running | module_flag::initializing))
        return -EBUSY;

    u32 header_size;
    if (get_user(header_size, user_ptr<const u32>(image)))
        return -EFAULT;
    if (header_size < smallest_header || header_size > largest_header) {
        printk(KERN_ERR "init_module: Invalid module header size.\n" KERN_ERR
                        "A new version of the module loader is likely needed.\n");
        return -EINVAL;
    }
    module fresh;
    if (copy_from_user(&fresh, user_ptr<const void>(image), sizeof fresh))
        return -EFAULT;
    if (int error = check_module_header(created, fresh, name.length()))
        return error;

    uintptr_t base = address_of(&created);
    {
        // The name pointer is already linked for the kernel's address, while the text is still in
        // the program. The distance from `base` carries over: with base 0xd0000000, a name at
        // 0xd0000080 is read from `image + 0x80`. The bounds check has made sure that the pointer
        // is not below `base`.
        module_name renamed(user_ptr<const char>(image + (address_of(fresh.name) - base)));
        if (renamed.error())
            return renamed.error();
        if (strcmp(renamed.text(), name.text()) != 0) {
            printk(KERN_ERR "init_module: changed module name to `%s' from `%s'\n", renamed.text(),
                   name.text());
            return -EINVAL;
        }
    }

    // From here on the image overwrites the name that create_module stored: put it back on failure.
    char* stored_name = reinterpret_cast<char*>(base + module_record_size);
    // The record's name points here until a header has been committed, so without this a failed
    // call could leave a module that no lookup by name finds.
    auto restore_name = [&] { memcpy(stored_name, name.text(), name.length() + 1); };
    // Cannot go below zero, since the header check refused smaller sizes.
    size_t body = fresh.size - module_record_size;
    if (copy_from_user(stored_name, user_ptr<const void>(image + module_record_size), body)) {
        restore_name();
        return -EFAULT;
    }
    _flush_cache_all();
    // Comes after the copy of the body, because `fresh.deps` points to records inside it.
    if (int error = link_dependencies(created, fresh.deps, fresh.ndeps)) {
        restore_name();
        return error;
    }

    // Commit the checked header, keeping the kernel's own links.
    fresh.next = created.next;
    fresh.refs = created.refs;
    // Keeps the module in use while its init runs; the count is dropped again after success.
    fresh.use_count = 1;
    fresh.flags.set(module_flag::initializing);
    created = fresh;
    // Any nonzero result is reported as -EBUSY. The record stays in the list, uninitialized, until
    // it is deleted or initialized again.
    if (created.init && created.init() != 0) {
        for (u32 i = 0; i < created.ndeps; i++)
            unlink_referrer(created.deps[i]);
        // The links are already gone, so a later `release_module_record` must not walk them again.
        created.ndeps = 0;
        created.use_count = 0;
        created.flags.clear(module_flag::initializing);
        return -EBUSY;
    }
    {
        // The decrement reads and writes back; an interrupt that changed the count in between
        // would have its change lost.
        irq_guard atomic;
        created.use_count--;
    }
    // Set before `initializing` is cleared, so there is no moment at which `is_live` finds neither
    // flag.
    created.flags.set(module_flag::running);
    created.flags.clear(module_flag::initializing);
    return 0;
}

// Compared with `autoclean_wanted`, this also includes `deleted`: the first three flags have to be
// set as wanted and `deleted` has to be clear.
constexpr u32 autoclean_mask =
    (module_flag::running | module_flag::deleted | module_flag::autoclean | module_flag::used_once).raw();
constexpr u32 autoclean_wanted =
    (module_flag::running | module_flag::autoclean | module_flag::used_once).raw();
constexpr u32 visited_mask = (module_flag::visited | module_flag::just_freed).raw();

void clean_up_unused_modules()
{
    // Freeing a module may release one that stands earlier in the list, so the passes go on until
    // one of them frees nothing.
    for (bool freed = true; freed;) {
        freed = false;
        for (module* each = loaded_modules.first(); each && !is_kernel(*each);) {
            // Fetched first, because `each` may be freed below.
            module* next = each->next;
            bool qualifies = !each->refs && (each->flags.raw() & autoclean_mask) == autoclean_wanted &&
                             busy_count(*each) == 0;
            if (qualifies) {
                // A visited module loses the mark and is spared for this pass. One marked
                // `just_freed` is not spared, as it may have been visited only for the sake of the
                // module that has just gone.
                if ((each->flags.raw() & visited_mask) == to_underlying(module_flag::visited)) {
                    each->flags.clear(module_flag::visited);
                } else {
                    each->flags.set(module_flag::deleted);
                    release_module_record(*each, true);
                    freed = true;
                }
            }
            each = next;
        }
    }
    // The mark has a meaning only within one clean-up.
    for (module& each : loaded_modules)
        each.flags.clear(module_flag::just_freed);
}

// Answers of query_module. Each writes what fits and gives the size of the whole answer.

class answer_buffer {
public:
    answer_buffer(uintptr_t buffer, size_t size) : buffer_(buffer), size_(size) {}

    // Copies while it fits; false on a fault.
    bool append(const void* bytes, size_t length)
    {
        // After the first piece that does not fit nothing more is copied, but the count goes on.
        // With room for 10 bytes and pieces of 5, 7 and 2, only the first is copied and `needed()`
        // ends at 14.
        if (needed_ + length <= size_ && copy_to_user(user_ptr<void>(buffer_ + needed_), bytes, length))
            return false;
        needed_ += length;
        return true;
    }

    bool append_name(const char* name) { return append(name, strlen(name) + 1); }

    bool fits() const { return needed_ <= size_; }
    size_t needed() const { return needed_; }
    size_t size() const { return size_; }
    uintptr_t address() const { return buffer_; }

private:
    uintptr_t buffer_;
    size_t size_;
    size_t needed_ = 0;
};

int finish_answer(const answer_buffer& answer, user_ptr<u32> ret, u32 count)
{
    // An answer that did not fit reports the bytes needed, so the program can call again with a
    // larger buffer. On success `ret` gets the count instead.
    if (!answer.fits()) {
        if (put_user(static_cast<u32>(answer.needed()), ret))
            return -EFAULT;
        return -ENOSPC;
    }
    if (put_user(count, ret))
        return -EFAULT;
    return 0;
}

int query_module_names(answer_buffer& answer, user_ptr<u32> ret)
{
    u32 count = 0;
    for (module& each : loaded_modules) {
        if (is_kernel(each))
            continue;
        if (!answer.append_name(each.name))
            return -EFAULT;
        count++;
    }
    return finish_answer(answer, ret, count);
}

int query_module_deps(const module& target, answer_buffer& answer, user_ptr<u32> ret)
{
    if (is_kernel(target))
        return -EINVAL;
    // A module that is not live gives an empty answer and success, not an error.
    if (!is_live(target))
        return put_user(0u, ret) ? -EFAULT : 0;
    for (u32 i = 0; i < target.ndeps; i++)
        if (!answer.append_name(target.deps[i].needed->name))
            return -EFAULT;
    return finish_answer(answer, ret, target.ndeps);
}

int query_module_refs(const module& target, answer_buffer& answer, user_ptr<u32> ret)
{
    if (is_kernel(target))
        return -EINVAL;
    if (!is_live(target))
        return put_user(0u, ret) ? -EFAULT : 0;
    u32 count = 0;
    // Links are added at the front, so the module that was linked last comes first.
    for (const module_dependency* each = target.refs; each; each = each->next_referrer, count++)
        if (!answer.append_name(each->referrer->name))
            return -EFAULT;
    return finish_answer(answer, ret, count);
}

int query_module_symbols(const module& target, answer_buffer& answer, user_ptr<u32> ret)
{
    if (!is_live(target))
        return put_user(0u, ret) ? -EFAULT : 0;
    // The answer is a table of value and offset pairs followed by the names, with offsets counted
    // from the start of the answer. For "foo" and "quux" the table takes 16 bytes, the offsets are
    // 16 and 20, and the whole is 25 bytes.
    u32 name_offset = target.nsyms * sizeof(u32[2]);
    for (u32 i = 0; i < target.nsyms; i++) {
        u32 record[2] = {static_cast<u32>(target.syms[i].value), name_offset};
        if (!answer.append(record, sizeof record))
            return -EFAULT;
        name_offset += strlen(target.syms[i].name) + 1;
    }
    // Has to keep the order of the first loop, or the offsets would point to the wrong names.
    for (u32 i = 0; i < target.nsyms; i++)
        if (!answer.append_name(target.syms[i].name))
            return -EFAULT;
    return finish_answer(answer, ret, target.nsyms);
}

int query_module_info(const module& target, answer_buffer& answer, user_ptr<u32> ret)
{
    if (is_kernel(target))
        return -EINVAL;
    constexpr u32 info_size = sizeof(module_info_record);
    // -1 says that the module's own `can_unload` decides and the count has no meaning.
    int uses = target.size_of_struct >= module_record_size && target.can_unload ? -1 : target.use_count;
    module_info_record info = {static_cast<u32>(address_of(&target)), target.size, target.flags.raw(), uses};
    // Tested before anything is copied; `ret` then tells the size of the record.
    if (answer.size() < info_size) {
        if (put_user(info_size, ret))
            return -EFAULT;
        return -ENOSPC;
    }
    if (!answer.append(&info, sizeof info))
        return -EFAULT;
    return finish_answer(answer, ret, info_size);
}

} // namespace

constinit slist<module, &module::next> loaded_modules(&kernel_module_record);

// Until this has run, the kernel's record has no symbols and `get_module_symbol` finds none of the
// kernel's.
BOOT_CODE void kernel_symbols_init()
{
    kernel_module_record.syms = __start___ksymtab;
    // NOLINTNEXTLINE(clang-analyzer-security.PointerSub): both ends are the linker's marks of one section
    kernel_module_record.nsyms = __stop___ksymtab - __start___ksymtab;
}

long sys_create_module(user_ptr<const char> name_pointer, size_t size)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    sem_guard lock(module_sem);
    module_name name(name_pointer);
    if (name.error())
        return name.error();
    // Room for the record and the name with its terminator.
    if (size < module_record_size || size - module_record_size <= name.length())
        return -EINVAL;
    if (lookup_module_by_name(name.text()))
        return -EEXIST;
    void* memory = vmalloc(size);
    if (!memory)
        return -ENOMEM;
    // The record starts with its default values and no state flag, so it is not live yet. The name
    // follows in the same allocation, and one `vfree` releases both.
    module& created = *new (memory) module;
    created.size_of_struct = module_record_size;
    char* stored_name = static_cast<char*>(memory) + module_record_size;
    memcpy(stored_name, name.text(), name.length() + 1);
    created.name = stored_name;
    created.size = size;
    loaded_modules.push_front(created);
    return static_cast<long>(address_of(&created));
}

long sys_init_module(user_ptr<const char> name, uintptr_t image)
{
    sem_guard lock(module_sem);
    return init_module_locked(name, image);
}

long sys_delete_module(user_ptr<const char> name_pointer)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    sem_guard lock(module_sem);
    // Without a name this is a request to remove all modules that are no longer used.
    if (!name_pointer) {
        clean_up_unused_modules();
        return 0;
    }
    module* found;
    if (int error = find_loaded_module(module_name(name_pointer), found))
        return error;
    // Other modules that depend on this one keep it loaded even when its own count is zero.
    if (found->refs || busy_count(*found) != 0)
        return -EBUSY;
    // Set before the cleanup runs, so that lookups that go by `is_live` already pass the module
    // over.
    found->flags.set(module_flag::deleted);
    release_module_record(*found, false);
    return 0;
}

long sys_get_kernel_syms(uintptr_t table)
{
    sem_guard lock(module_sem);
    long count = 0;
    // One record for each module's heading besides its symbols.
    for (module& each : loaded_modules)
        count += each.nsyms + 1;
    // A null table asks only how many records to make room for.
    if (!table)
        return count;
    long written = 0;
    kernel_symbol_record record;
    auto put = [&](u32 value, const char* prefix, const char* name, size_t limit) {
        // Clears what the last, perhaps longer, name left behind, since the whole record is copied
        // out.
        memset(&record, 0, sizeof record);
        record.value = value;
        text_writer text(record.name, sizeof record.name);
        text.put(prefix);
        text.put(name, strnlen(name, limit));
        if (copy_to_user(user_ptr<void>(table + written * sizeof record), &record, sizeof record))
            return false;
        written++;
        return true;
    };
    for (module& each : loaded_modules) {
        if (!is_live(each))
            continue;
        // A name with "#" in front opens the symbols of a module; for the kernel it is "#" alone.
        // The limit leaves room for that mark and the terminator, and longer names are cut.
        if (!put(static_cast<u32>(address_of(&each)), "#", each.name, kernel_syms_name_size - 2))
            return written;
        for (u32 i = 0; i < each.nsyms; i++)
            if (!put(static_cast<u32>(each.syms[i].value), "", each.syms[i].name, kernel_syms_name_size - 1))
                return written;
    }
    return count;
}

long sys_query_module(user_ptr<const char> name_pointer, int which, uintptr_t buffer, size_t size,
                      user_ptr<u32> ret)
{
    sem_guard lock(module_sem);
    // Without a name the question is about the kernel itself, which only some of the answers
    // accept.
    module* target = &kernel_module_record;
    if (name_pointer) {
        if (int error = find_loaded_module(module_name(name_pointer), target))
            return error;
    }
    answer_buffer answer(buffer, size);
    switch (which) {
    case QM_EXISTS:
        // The lookup above has already returned an error for an unknown name.
        return 0;
    case QM_MODULES:
        return query_module_names(answer, ret);
    case QM_DEPS:
        return query_module_deps(*target, answer, ret);
    case QM_REFS:
        return query_module_refs(*target, answer, ret);
    case QM_SYMBOL:
        return query_module_symbols(*target, answer, ret);
    case QM_INFO:
        return query_module_info(*target, answer, ret);
    }
    return -EINVAL;
}

// Without a module name all live modules are searched. New modules are put at the front, so a
// symbol of a module hides one of the same name in the kernel. Gives 0 if there is none.
uintptr_t get_module_symbol(const char* module_name, const char* symbol_name)
{
    for (module& each : loaded_modules) {
        if (module_name && strcmp(each.name, module_name) != 0)
            continue;
        if (!is_live(each))
            continue;
        for (u32 i = 0; i < each.nsyms; i++)
            if (strcmp(each.syms[i].name, symbol_name) == 0)
                return each.syms[i].value;
    }
    return 0;
}

int format_module_list(char* page)
{
    text_writer text(page, PAGE_SIZE);
    for (module& each : loaded_modules) {
        if (is_kernel(each))
            continue;
        size_t line_start = text.length();
        text.put(each.name);
        // Columns count from the start of this line, not of the page.
        text.pad_to(line_start + 20);
        text.print("%8lu", static_cast<unsigned long>(each.size));
        if (each.flags.has(module_flag::running)) {
            bool has_can_unload = each.size_of_struct >= module_record_size && each.can_unload;
            text.print("%4ld", has_can_unload ? -1l : static_cast<long>(each.use_count));
        }
        // Tested first, because a module keeps its `running` flag while its cleanup is at work.
        if (each.flags.has(module_flag::deleted)) {
            text.put(" (deleted)");
        } else if (each.flags.has(module_flag::running)) {
            if (each.flags.has(module_flag::autoclean))
                text.put(" (autoclean)");
            if (!each.flags.has(module_flag::used_once))
                text.put(" (unused)");
        } else if (each.flags.has(module_flag::initializing)) {
            text.put(" (initializing)");
        } else {
            text.put(" (uninitialized)");
        }
        if (each.refs) {
            text.put(" [");
            for (const module_dependency* ref = each.refs; ref; ref = ref->next_referrer) {
                text.put(ref->referrer->name);
                if (ref->next_referrer)
                    text.put(' ');
            }
            text.put(']');
        }
        text.put('\n');
        if (text.room() == 0)
            break;
    }
    return text.length();
}

// One line a symbol; only the lines from the one that holds `offset` on are kept.
int format_ksyms(char* page, char*& start, off_t offset, int count)
{
    constexpr size_t longest_line = 256;
    // The position in the whole text at which the page now begins; `length` is what the page holds
    // after that.
    off_t begin = 0;
    size_t length = 0;
    // False once the reader has all it asked for, or the page is nearly full.
    auto add_line = [&](const module& owner, const module_symbol& symbol) {
        char* line = page + length;
        size_t room = PAGE_SIZE - length;
        unsigned long value = symbol.value;
        length += is_kernel(owner)
                      ? snprintf(line, room, "%0*lx %s\n", 8, value, symbol.name)
                      : snprintf(line, room, "%0*lx %s\t[%s]\n", 8, value, symbol.name, owner.name);
        // Drops a line that ends at or before `offset`, and the next is written over it. With
        // lines of 20 characters and offset 50, two are dropped and `begin` is 40; the third
        // reaches 60 and is kept.
        if (begin + static_cast<off_t>(length) <= offset) {
            begin += length;
            length = 0;
        }
        return begin + static_cast<off_t>(length) <= offset + count && PAGE_SIZE - length >= longest_line;
    };
    // A lambda so that one `return` leaves both loops.
    [&] {
        for (module& each : loaded_modules) {
            if (!is_live(each))
                continue;
            for (u32 i = 0; i < each.nsyms; i++)
                if (!add_line(each, each.syms[i]))
                    return;
        }
    }();
    // Skips the part of the first kept line that was read before: in the example above, 10
    // characters.
    start = page + (offset - begin);
    int available = static_cast<int>(begin + length - offset);
    // The offset lies beyond the end of the text, so there is nothing left to read.
    if (available < 0)
        return 0;
    return min(count, available);
}
