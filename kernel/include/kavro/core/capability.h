// What the current task may do.
#pragma once

#include <kavro/abi/capability.h>
#include <kavro/core/task.h>

// No task has a capability that is missing here.
extern u32 cap_bset;

enum class secure_bit : u32 {
    no_root = 1,         // user 0 has no special rights
    no_setuid_fixup = 4, // a change of user ids leaves the capabilities alone
};
extern flags<secure_bit> securebits;

// Both mark the task as having used privilege, so ask only when the answer matters.
bool capable(capability which);
bool is_super_user();

// Whether the group is the task's file-system group or one of its supplementary ones.
bool in_group_p(gid_t group);
