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

struct file_operations;

// Minors 8 and 9 of the memory devices: the first waits for entropy, the second never does.
extern const file_operations random_fops;
extern const file_operations urandom_fops;

// Makes the pools. Until it has run, `get_random_bytes` leaves its buffer as it is.
void rand_pools_init();

// The compression function of the secure hash (SHA-1): one 64-byte block, as 16 words, into five.
void sha1_transform(u32 chaining[5], const u32 block[16]);

// The reduced MD4 under the keyed hashes: four chaining words, eight input words.
u32 half_md4_transform(const u32 chaining[4], const u32 in[8]);
