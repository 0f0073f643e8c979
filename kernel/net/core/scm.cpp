// Control messages of the socket level: descriptors and credentials on their way between processes.

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/net/sock.h>
#include <kavro/vfs/files_table.h>

namespace {

// Destroying a list may close a socket whose queue destroys further lists. Only the outermost call
// closes files; the nested ones leave their lists here, so the stack does not grow with the chain.
constinit scm_fp_list* lists_to_destroy = nullptr;
constinit bool destroying = false;

void close_files(scm_fp_list& list)
{
    for (size_t i = list.count; i-- > 0;)
        drop_file_ref(*list.files[i]);
    kfree(&list);
}

int scm_fp_copy(span<const u8> data, scm_fp_list*& list)
{
    size_t count = data.size() / sizeof(int);
    if (count == 0)
        return 0;
    if (count > scm_fp_list::capacity)
        return -EINVAL;
    if (!list) {
        list = kmalloc_object<scm_fp_list>(MEM_KERNEL);
        if (!list)
            return -ENOMEM;
    }
    if (list->count + count > scm_fp_list::capacity)
        return -EINVAL;
    for (size_t i = 0; i < count; i++) {
        int fd = load_unaligned<int>(data.data() + i * sizeof(int));
        ref<file> opened = fd < 0 ? nullptr : get_file_ref(static_cast<unsigned>(fd));
        if (!opened)
            return -EBADF;
        list->files[list->count++] = opened.detach();
    }
    return static_cast<int>(count);
}

bool is_own_or_capable(bool own, capability which)
{
    return own || capable(which);
}

int check_credentials(const ucred& given)
{
    if (!is_own_or_capable(given.pid == current->pid, capability::sys_admin))
        return -EPERM;
    bool own_uid = given.uid == current->uid || given.uid == current->euid || given.uid == current->suid;
    if (!is_own_or_capable(own_uid, capability::setuid))
        return -EPERM;
    bool own_gid = given.gid == current->gid || given.gid == current->egid || given.gid == current->sgid;
    if (!is_own_or_capable(own_gid, capability::setgid))
        return -EPERM;
    return 0;
}

} // namespace

void __scm_destroy(scm_cookie& cookie)
{
    scm_fp_list* list = exchange(cookie.fp, nullptr);
    if (!list)
        return;
    list->next_to_destroy = lists_to_destroy;
    lists_to_destroy = list;
    if (exchange(destroying, true))
        return;
    while (scm_fp_list* next = lists_to_destroy) {
        lists_to_destroy = next->next_to_destroy;
        close_files(*next);
    }
    destroying = false;
}

int __scm_send(const sock_message& message, scm_cookie& cookie)
{
    int error = for_each_control_message(message.control, SOL_SOCKET, [&](int type, span<const u8> data) {
        switch (type) {
        case SCM_RIGHTS: {
            int added = scm_fp_copy(data, cookie.fp);
            return added < 0 ? added : 0;
        }
        case SCM_CREDENTIALS:
            if (data.size() != sizeof(ucred))
                return -EINVAL;
            cookie.creds = load_unaligned<ucred>(data.data());
            return check_credentials(cookie.creds);
        default:
            return -EINVAL;
        }
    });
    if (error) {
        __scm_destroy(cookie);
        return error;
    }
    if (cookie.fp && cookie.fp->count == 0) {
        kfree(cookie.fp);
        cookie.fp = nullptr;
    }
    return 0;
}

int put_cmsg(sock_message& message, int level, int type, const void* data, size_t length)
{
    if (!message.control_out || message.control_room < sizeof(cmsghdr)) {
        message.flags |= MSG_CTRUNC;
        return 0;
    }
    size_t total = sizeof(cmsghdr) + length;
    if (total > message.control_room) {
        message.flags |= MSG_CTRUNC;
        total = message.control_room;
    }
    cmsghdr header{.cmsg_len = total, .cmsg_level = level, .cmsg_type = type};
    if (copy_to_user(message.control_out, &header, sizeof header))
        return -EFAULT;
    if (copy_to_user(message.control_out + sizeof header, data, total - sizeof header))
        return -EFAULT;
    size_t step = min(CMSG_SPACE(length), message.control_room);
    message.control_out += step;
    message.control_room -= step;
    return 0;
}

void scm_detach_fds(sock_message& message, scm_cookie& cookie)
{
    scm_fp_list& list = *cookie.fp;
    size_t room = message.control_room >= sizeof(cmsghdr) + sizeof(int)
                      ? (message.control_room - sizeof(cmsghdr)) / sizeof(int)
                      : 0;
    if (!message.control_out)
        room = 0;
    size_t wanted = min(room, list.count);
    size_t installed = 0;
    bool faulted = false;
    user_ptr<int> slots = (message.control_out + sizeof(cmsghdr)).as<int>();
    for (; installed < wanted; installed++) {
        int fd = get_unused_fd();
        if (fd < 0)
            break;
        if (put_user(fd, slots + installed)) {
            release_unused_fd(static_cast<unsigned>(fd));
            faulted = true;
            break;
        }
        install_fd(static_cast<unsigned>(fd), share_ref(list.files[installed]));
    }
    if (installed && !faulted) {
        size_t length = sizeof(cmsghdr) + installed * sizeof(int);
        cmsghdr header{.cmsg_len = length, .cmsg_level = SOL_SOCKET, .cmsg_type = SCM_RIGHTS};
        if (!copy_to_user(message.control_out, &header, sizeof header)) {
            size_t step = min(CMSG_SPACE(installed * sizeof(int)), message.control_room);
            message.control_out += step;
            message.control_room -= step;
        }
    }
    if (installed < list.count)
        message.flags |= MSG_CTRUNC;
    __scm_destroy(cookie);
}

scm_fp_list* scm_fp_dup(const scm_fp_list* list)
{
    if (!list)
        return nullptr;
    scm_fp_list* copy = kmalloc_object<scm_fp_list>(MEM_KERNEL);
    if (!copy)
        return nullptr;
    copy->count = list->count;
    for (size_t i = 0; i < list->count; i++) {
        copy->files[i] = list->files[i];
        ref_acquire(*copy->files[i]);
    }
    return copy;
}
