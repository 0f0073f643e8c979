// Whether a file may be run, and with whose rights.
//
// A program gains rights only if nobody else can steer it. That is asked twice, because exec sleeps between
// the decision and the change, and a tracer may attach meanwhile.
#include <kavro/abi/errno.h>
#include <kavro/core/capability.h>
#include <kavro/core/signal.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/binprm.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>

namespace {

// A program that is made root can always stop being root.
constexpr u32 identity_capabilities = capability_bit(capability::setuid) | capability_bit(capability::setgid);

int check_executable(inode& node)
{
    if (!is_regular(node) || !(node.i_mode & S_IXUGO) || !node.i_sb || inode_has(node, inode_flag::no_exec))
        return -EACCES;
    if (int error = permission(node, access::execute))
        return error;
    return node.i_writecount > 0 ? -ETXTBSY : 0;
}

void choose_credentials(binprm& exec, const inode& node)
{
    constexpr mode_t set_group = S_ISGID | S_IXGRP; // without the second it asks for mandatory locks
    exec.new_uid = node.i_mode & S_ISUID ? node.i_uid : current->euid;
    exec.new_gid = (node.i_mode & set_group) == set_group ? node.i_gid : current->egid;

    bool root_counts = !securebits.has(secure_bit::no_root);
    bool runs_as_root = root_counts && exec.new_uid == 0;
    exec.new_inheritable = runs_as_root || (root_counts && current->uid == 0) ? all_capabilities : 0;
    exec.new_effective = runs_as_root ? all_capabilities : 0;
    exec.new_permitted = runs_as_root && current->euid != 0 ? identity_capabilities : 0;
}

u32 permitted_afterwards(const binprm& exec)
{
    return exec.new_permitted | (exec.new_inheritable & current->caps_inheritable);
}

bool raises_capabilities(const binprm& exec)
{
    return permitted_afterwards(exec) & ~current->caps_permitted;
}

bool changes_identity(const binprm& exec)
{
    return exec.new_uid != current->euid || (exec.new_gid != current->egid && !in_group_p(exec.new_gid));
}

bool others_can_steer()
{
    bool traced = current->flags.has(task_flag::traced) &&
                  !(current->parent->caps_effective & capability_bit(capability::sys_ptrace));
    return traced || current->fs->count > 1 || current->sig_handlers->count > 1 || current->files->count > 1;
}

bool may_take_credentials(const binprm& exec)
{
    if (!inode_has(inode_of(*exec.file), inode_flag::no_set_id) && !others_can_steer())
        return true;
    return (!changes_identity(exec) || capable(capability::setuid)) &&
           (!raises_capabilities(exec) || capable(capability::setpcap));
}

} // namespace

int prepare_binprm(binprm& exec)
{
    inode& node = inode_of(*exec.file);
    if (int error = check_executable(node))
        return error;
    choose_credentials(exec, node);
    if (!may_take_credentials(exec))
        return -EPERM;
    memset(exec.header, 0, sizeof exec.header);
    return kernel_read(*exec.file, 0, exec.header, sizeof exec.header);
}

void compute_creds(binprm& exec)
{
    task& self = *current;
    self.keep_caps = false;
    if (!may_take_credentials(exec))
        return;

    if (raises_capabilities(exec) || exec.new_uid != self.uid || exec.new_gid != self.gid)
        self.may_dump_core = false;
    if (self.pid != init_pid) {
        self.caps_permitted = permitted_afterwards(exec);
        self.caps_effective = self.caps_permitted & exec.new_effective;
    }
    self.euid = self.suid = self.fsuid = exec.new_uid;
    self.egid = self.sgid = self.fsgid = exec.new_gid;
}
