// What the request queues ask of the elevator. All but the last two run with interrupts off.
#pragma once

#include <kavro/abi/block.h>
#include <kavro/block/request.h>

void elevator_reset(elevator& sorter);

// Offers a buffer to the requests in the queue, and tells whether one of them took it.
bool elevator_merge(request_queue& queue, io_command command, buffer_head& buffer);

// Queues a request of one buffer.
void elevator_add(request_queue& queue, request& added);

// Now and then checks the elevator's counts against the queue, and corrects them.
void elevator_audit(request_queue& queue, dev_t device);

int blk_elevator_get(const elevator& sorter, user_ptr<blkelv_ioctl_arg> settings);
int blk_elevator_set(elevator& sorter, user_ptr<const blkelv_ioctl_arg> settings);
