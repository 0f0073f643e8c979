// The inode of a file that could not be read: it stays in the cache, and every use of it bad_inode_fail.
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
constexpr auto bad_inode_fail = failing<__remove_cvref(decltype(Table{}.*Slot))>::run;

// A walk that meets the inode stops there.
result<ref<dentry>> bad_inode_follow_link(dentry& entry, ref<dentry>, lookup_flags)
{
    return share_ref(&entry);
}

using I = inode_operations;
using F = file_operations;

constinit const inode_operations bad_inode_operations = {
    .create = bad_inode_fail<&I::create, I>,
    .lookup = bad_inode_fail<&I::lookup, I>,
    .link = bad_inode_fail<&I::link, I>,
    .unlink = bad_inode_fail<&I::unlink, I>,
    .symlink = bad_inode_fail<&I::symlink, I>,
    .mkdir = bad_inode_fail<&I::mkdir, I>,
    .rmdir = bad_inode_fail<&I::rmdir, I>,
    .mknod = bad_inode_fail<&I::mknod, I>,
    .rename = bad_inode_fail<&I::rename, I>,
    .readlink = bad_inode_fail<&I::readlink, I>,
    .follow_link = bad_inode_follow_link,
    .truncate = bad_inode_fail<&I::truncate, I>,
    .permission = bad_inode_fail<&I::permission, I>,
    .revalidate = bad_inode_fail<&I::revalidate, I>,
    // Without this an attribute change would dirty the unread inode, and write it over the disk's.
    .setattr = bad_inode_fail<&I::setattr, I>,
};

constinit const file_operations bad_file_operations = {
    .llseek = bad_inode_fail<&F::llseek, F>,
    .read = bad_inode_fail<&F::read, F>,
    .write = bad_inode_fail<&F::write, F>,
    .readdir = bad_inode_fail<&F::readdir, F>,
    .poll = bad_inode_fail<&F::poll, F>,
    .ioctl = bad_inode_fail<&F::ioctl, F>,
    .mmap = bad_inode_fail<&F::mmap, F>,
    .open = bad_inode_fail<&F::open, F>,
    .flush = bad_inode_fail<&F::flush, F>,
    .release = bad_inode_fail<&F::release, F>,
    .fsync = bad_inode_fail<&F::fsync, F>,
    .fasync = bad_inode_fail<&F::fasync, F>,
    .lock = bad_inode_fail<&F::lock, F>,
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
