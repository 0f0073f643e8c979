// Services that this kernel does not provide: sysctl tables and System V IPC. Modules and the rest of
// the kernel may still call them, and are told so.
#pragma once

#include <kavro/abi/errno.h>

struct sysctl_table;
struct sysctl_table_header;

sysctl_table_header* register_sysctl_table(sysctl_table* table, int insert_at_head);
void unregister_sysctl_table(sysctl_table_header* header);

// The handlers that a table could name. Whatever they are given, they answer -ENOSYS.
using sysctl_handler = int(sysctl_table* table, ...);
sysctl_handler sysctl_string, sysctl_intvec, sysctl_jiffies;
sysctl_handler proc_dostring, proc_dointvec, proc_dointvec_minmax, proc_dointvec_jiffies;
sysctl_handler proc_doulongvec_minmax, proc_doulongvec_ms_jiffies_minmax;

// The operations behind the IPC call.
using ipc_operation = long();
ipc_operation sys_semget, sys_semop, sys_semctl;
ipc_operation sys_msgget, sys_msgsnd, sys_msgrcv, sys_msgctl;
ipc_operation sys_shmget, sys_shmat, sys_shmdt, sys_shmctl;

// Where exit, page-out, swapoff and the zero device would meet them.
inline void sem_undo_on_exit() {}
inline int shm_swap_out_pages()
{
    return 0;
}
inline void shm_swap_unuse() {}
inline int shm_zero_mapping_setup()
{
    return -EINVAL;
}
