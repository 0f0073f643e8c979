// The fixed pool of requests that all queues share. Interrupts are off around each of these routines.
#pragma once

#include <kavro/block/request.h>

// Null when all that the command may use are taken.
request* get_request(io_command command, dev_t device);

// Lets interrupts in while it sleeps.
request& get_request_or_wait(io_command command, dev_t device);

void release_request(request& ended);

inline u32 sectors_in(const buffer_head& buffer)
{
    return buffer.b_size >> SECTOR_SHIFT;
}
