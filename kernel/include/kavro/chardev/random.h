// Unpredictable numbers, and the events from whose timing they are gathered. All for any context.
#pragma once

#include <kavro/lib/types.h>

void add_keyboard_randomness(u8 scancode);
void add_mouse_randomness(u32 value);
void add_blkdev_randomness(unsigned major);

// An interrupt counts only once it has a state. Making that may sleep.
void rand_alloc_irq_state(unsigned irq);
void add_interrupt_randomness(unsigned irq);

// Queues two words for the pool, and the bits of entropy that they are worth.
void batch_entropy_store(u32 first, u32 second, int credit);

void get_random_bytes(void* buffer, size_t count);

// Addresses and ports are as they stand in a packet.
u32 secure_tcp_sequence_number(u32 source, u32 destination, u16 source_port, u16 destination_port);
u32 secure_ip_ident(u32 destination);
