// Symbolic links: handing their text to readlink, and following them.
//
// A file system that keeps the text in the link's first page uses the table here. The text there ends at
// the link's size, whatever the page holds behind it.

#include "names.h"

#include <asm/uaccess.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>

namespace {

int fill_link_page(void* entry, page& page)
{
    return page.mapping->a_ops->readpage(static_cast<dentry*>(entry), page);
}

// The text, in the page that `held` keeps.
[[gnu::noinline]] result<char*> page_get_link_text(dentry& entry, ref<page>& held)
{
    inode& node = *entry.d_inode;
    page_mapping& mapping = *node.i_mapping;
    if (!mapping.a_ops->readpage)
        return fail(-EIO);
    result<ref<page>> read = read_cache_page(mapping, 0, fill_link_page, &entry);
    if (!read)
        return fail(read.error());
    wait_on_page(*read);
    if (!read->uptodate())
        return fail(-EIO);
    held = read.take();
    char* text = held->vaddr;
    text[clamp<loff_t>(node.i_size, 0, PAGE_SIZE - 1)] = '\0';
    return text;
}

} // namespace

int vfs_readlink(dentry&, user_ptr<char> buffer, int size, const char* text)
{
    size_t length = min<size_t>(strlen(text), size);
    if (copy_to_user(buffer, text, length))
        return -EFAULT;
    return length;
}

int page_readlink(dentry& entry, user_ptr<char> buffer, int size)
{
    ref<page> held;
    result<char*> text = page_get_link_text(entry, held);
    if (!text)
        return text.error();
    return vfs_readlink(entry, buffer, size, text.get());
}

result<ref<dentry>> page_follow_link(dentry& entry, ref<dentry> base, lookup_flags flags)
{
    ref<page> held;
    result<char*> text = page_get_link_text(entry, held);
    update_atime(*entry.d_inode);
    if (!text)
        return fail(text.error());
    return lookup_dentry(text.get(), move(base), flags);
}

constinit const inode_operations page_symlink_inode_operations = {
    .readlink = page_readlink,
    .follow_link = page_follow_link,
};
