// The registry of file-system types, in the order they registered.
//
// A type whose module is on its way out cannot be found. Nothing here sleeps, so the list needs no lock.

#include <asm/page.h>
#include <asm/uaccess.h>
#include <kavro/abi/mount.h>
#include <kavro/core/module.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Keeps the registered file-system types on one linked list and answers lookups by name or
// position. Registration appends to the list, so a type's index is its place in it and shifts down
// when an earlier type is removed. get_fs_type returns a type with its module pinned, and
// put_filesystem_type gives that pin back. sys_sysfs and get_filesystems_text show the same list
// to user space.
constinit slist<filesystem_type, &filesystem_type::next> filesystem_list;

constexpr size_t filesystems_text_limit = 4016;

filesystem_type* find_type(const char* name)
{
    return filesystem_list.find([&](const filesystem_type& type) { return strcmp(type.name, name) == 0; });
}

// Counts down while walking: index 0 gives the first type, and index 2 in a list of two gives
// null.
filesystem_type* type_at(unsigned long index)
{
    filesystem_type* type = filesystem_list.first();
    while (type && index--)
        type = type->next;
    return type;
}

long index_of_type(user_ptr<const char> name)
{
    path_copy copy(name);
    if (!copy)
        return copy.error();
    long index = 0;
    for (filesystem_type* type = filesystem_list.first(); type; type = type->next, index++)
        if (strcmp(type->name, copy.text()) == 0)
            return index;
    return -EINVAL;
}

long name_of_type(unsigned long index, user_ptr<char> buffer)
{
    filesystem_type* type = type_at(index);
    // The module reference keeps type->name in memory until the copy is finished.
    if (!type || !module_try_get(type->owner))
        return -EINVAL;
    // The terminating zero is copied too, so the buffer needs one byte more than the name.
    size_t length = strlen(type->name) + 1;
    long result = copy_to_user(buffer, type->name, length) ? -EFAULT : 0;
    module_put(type->owner);
    return result;
}

} // namespace

int register_filesystem(filesystem_type* type)
{
    if (!type)
        return -EINVAL;
    // A null `next` does not prove that a type is unregistered, because the last one on the list
    // has it too; hence the search as well.
    if (type->next || filesystem_list.contains(*type) || find_type(type->name))
        return -EBUSY;
    filesystem_list.push_back(*type);
    return 0;
}

int unregister_filesystem(filesystem_type* type)
{
    if (!type || !filesystem_list.remove(*type))
        return -EINVAL;
    // register_filesystem refuses a type whose `next` is set, so clearing it lets the type
    // register again.
    type->next = nullptr;
    return 0;
}

filesystem_type* get_fs_type(const char* name)
{
    // A matching type whose module cannot be pinned is passed over, and the search ends in null if
    // no other matches.
    for (filesystem_type* type = filesystem_list.first(); type; type = type->next)
        if (strcmp(type->name, name) == 0 && module_try_get(type->owner))
            return type;
    return nullptr;
}

void put_filesystem_type(filesystem_type& type)
{
    module_put(type.owner);
}

// For the root mount, which tries every type that needs a device.
filesystem_type* first_filesystem_type()
{
    // No module reference is taken here, unlike in get_fs_type.
    return filesystem_list.first();
}

long sys_sysfs(int question, unsigned long first, unsigned long second)
{
    switch (question) {
    case SYSFS_INDEX_OF_NAME:
        return index_of_type(user_ptr<const char>(first));
    case SYSFS_NAME_OF_INDEX:
        return name_of_type(first, user_ptr<char>(second));
    case SYSFS_COUNT: {
        long count = 0;
        for (filesystem_type* type = filesystem_list.first(); type; type = type->next)
            count++;
        return count;
    }
    default:
        return -EINVAL;
    }
}

int get_filesystems_text(char* page)
{
    text_writer text(page, PAGE_SIZE);
    // The length is tested before a line is printed, so the last line may run past the limit; with
    // a 4096-byte page, at least 80 bytes are left for it.
    for (filesystem_type* type = filesystem_list.first(); type && text.length() < filesystems_text_limit;
         type = type->next)
        text.print("%s\t%s\n", type->fs_flags.has(fs_flag::requires_device) ? "" : "nodev", type->name);
    return static_cast<int>(text.length());
}
