// Adding and deleting single partitions, without reading the disk's table again.
#pragma once

#include <kavro/abi/block.h>
#include <kavro/lib/types.h>

int blkpg_request(dev_t device, user_ptr<const blkpg_arg> argument);
