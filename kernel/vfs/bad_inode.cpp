// The inode of a file that could not be read: it stays in the cache, and every use of it fails.
//
// Also the empty tables that a fresh inode starts with.

#include <kavro/core/time.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/page_mapping.h>

constinit const inode_operations empty_inode_operations = {};
constinit const file_operations empty_file_operations = {};
constinit const page_mapping_operations empty_page_mapping_operations = {};

namespace {

// One failing routine for each shape of slot.
template <typename Slot>
struct failing;

template <typename Result, typename... Arguments>
struct failing<Result (*)(Arguments...)> {
    static Result run(Arguments...) { return static_cast<Result>(-EIO); }
};

template <typename... Arguments>
struct failing<result<ref<dentry>> (*)(Arguments...)> {
    static result<ref<dentry>> run(Arguments...) { return fail(-EIO); }
};

template <typename... Arguments>
struct failing<void (*)(Arguments...)> {
    static void run(Arguments...) {}
};

template <auto Slot, typename Table>
constexpr auto fails = failing<__remove_cvref(decltype(Table{}.*Slot))>::run;

// A walk that meets the inode stops there.
result<ref<dentry>> bad_inode_follow_link(dentry& entry, ref<dentry>, lookup_flags)
{
    return share_ref(&entry);
}

using I = inode_operations;
using F = file_operations;

constinit const inode_operations bad_inode_operations = {
    .create = fails<&I::create, I>,
    .lookup = fails<&I::lookup, I>,
    .link = fails<&I::link, I>,
    .unlink = fails<&I::unlink, I>,
    .symlink = fails<&I::symlink, I>,
    .mkdir = fails<&I::mkdir, I>,
    .rmdir = fails<&I::rmdir, I>,
    .mknod = fails<&I::mknod, I>,
    .rename = fails<&I::rename, I>,
    .readlink = fails<&I::readlink, I>,
    .follow_link = bad_inode_follow_link,
    .truncate = fails<&I::truncate, I>,
    .permission = fails<&I::permission, I>,
    .revalidate = fails<&I::revalidate, I>,
    // Without this an attribute change would dirty the unread inode, and write it over the disk's.
    .setattr = fails<&I::setattr, I>,
};

constinit const file_operations bad_file_operations = {
    .llseek = fails<&F::llseek, F>,
    .read = fails<&F::read, F>,
    .write = fails<&F::write, F>,
    .readdir = fails<&F::readdir, F>,
    .poll = fails<&F::poll, F>,
    .ioctl = fails<&F::ioctl, F>,
    .mmap = fails<&F::mmap, F>,
    .open = fails<&F::open, F>,
    .flush = fails<&F::flush, F>,
    .release = fails<&F::release, F>,
    .fsync = fails<&F::fsync, F>,
    .fasync = fails<&F::fasync, F>,
    .lock = fails<&F::lock, F>,
};

} // namespace

void make_bad_inode(inode& node)
{
    node.i_mode = S_IFREG;
    node.i_atime = node.i_mtime = node.i_ctime = xtime.tv_sec;
    node.i_op = &bad_inode_operations;
    node.i_fop = &bad_file_operations;
}

bool is_bad_inode(const inode& node)
{
    return node.i_op == &bad_inode_operations;
}
