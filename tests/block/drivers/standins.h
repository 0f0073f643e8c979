// Stand-ins for kernel services that a test image may still lack. The kernel's own, where it has them,
// take their place.
#pragma once

#include <kavro/abi/types.h>

[[gnu::weak]] bool is_swap_device(dev_t)
{
    return false;
}
