// What the registry, the super blocks and the mounts share among themselves.
#pragma once

#include <kavro/vfs/superblock.h>

struct mount_record {
    dev_t dev = 0;
    char* dev_name = nullptr;
    char* dir_name = nullptr;
    superblock* sb = nullptr;
    mount_record* next = nullptr;
};

filesystem_type* first_filesystem_type();

// Reads the volume into a free record; null when the type does not recognise it. A success takes a use
// of the device record.
superblock* read_super_block(dev_t device, bdev* block_device, filesystem_type& type, u32 mount_flags,
                             void* data, bool silent);

// Gives a record back to the pool after a read that is undone.
void release_super_record(superblock& sb);

mount_record* add_vfsmnt(superblock& sb, user_ptr<const char> dev_name, user_ptr<const char> dir_name);

int remount_super(superblock& sb, u32 mount_flags, char* data);

// The steps of the mount calls, after their arguments are copied and checked. The names are a program's.
int mount_device(bdev* block_device, user_ptr<const char> dev_name, user_ptr<const char> dir_name,
                 const char* type_name, u32 mount_flags, void* data);
int remount_path(user_ptr<const char> dir_name, u32 mount_flags, char* data);
int unmount_device(dev_t device, u32 umount_flags);
