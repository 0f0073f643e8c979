// Getting pages back when a zone runs short: from the caches, and from address spaces.
#pragma once

#include <kavro/memory/zone.h>

// Reclaim tries harder at each step from here down to 0.
inline constexpr int gentlest_priority = 6;

extern wait_queue kswapd_wait;

// For an allocation that finds the zone exhausted. Tells whether it may now try the reserves.
bool reclaim_for_zone(mem_flags how, zone& short_zone);

// Each tells whether it took one page: from the zone's LRU list, or from some address space.
bool shrink_mmap(int priority, zone& short_zone);
bool swap_out_victim(int priority, mem_flags how);
