// The entropy pools: event timings are mixed into a primary pool with an estimate of the entropy they
// carry; output is drawn from a secondary pool through the secure hash and refilled from the primary.
//
// Handlers only store into the batch ring; the timer task queue mixes it in. Mixing never sleeps, and
// with one processor and no preemption the pools need no lock.

#include <asm/time.h>
#include <asm/uaccess.h>
#include <kavro/abi/random.h>
#include <kavro/chardev/random.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>
#include <kavro/core/system.h>
#include <kavro/core/time.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/poll.h>

namespace {

// Turns event timings into random bytes by way of a ring and two pools. The add routines estimate
// the credit of a sample and leave it in the ring; batch_entropy_process later mixes it into the
// primary pool and wakes readers. extract_entropy hashes a pool into output and stirs the hash
// back in, first topping up the secondary pool from the primary when asked to. Blocking reads are
// limited by the primary pool's count, while urandom reads are not. rand_pools_init must run
// first: samples are dropped until the ring exists.
struct pool_shape {
    u32 words, tap1, tap2, tap3, tap4, tap5;
};

// Pool sizes in words with the five tap offsets that add_entropy_words uses. Each size is a power
// of two, so an index can be wrapped with a mask; the zero row ends the search in
// create_entropy_store.
constexpr pool_shape poolinfo_table[] = {
    {2048, 1638, 1231, 819, 411, 1}, {1024, 817, 615, 412, 204, 1},
    {512, 411, 308, 208, 104, 1},    {256, 205, 155, 101, 52, 1},
    {128, 103, 76, 51, 25, 1},       {64, 52, 39, 26, 14, 1},
    {32, 26, 20, 14, 7, 1},          {0, 0, 0, 0, 0, 0},
};

constexpr u32 twist_polynomial = 0xedb88320;

// The CRC-32 remainder of three bits, built by XOR: twist(3) is 0x76dc4190 ^ 0x3b6e20c8 =
// 0x4db26158.
constexpr u32 twist(unsigned k)
{
    return (k & 4 ? twist_polynomial : 0) ^ (k & 2 ? twist_polynomial >> 1 : 0) ^
           (k & 1 ? twist_polynomial >> 2 : 0);
}

constexpr u32 twist_table[8] = {twist(0), twist(1), twist(2), twist(3),
                                twist(4), twist(5), twist(6), twist(7)};

// 512 bytes are 128 words and 4096 bits of capacity; the secondary pool's 128 bytes are 32 words
// and 1024 bits. Both sizes need a row in poolinfo_table.
constexpr size_t primary_bytes = 512;
constexpr size_t secondary_bytes = 128;
// Must be a power of two, because the ring indices wrap with batch_entries - 1.
constexpr size_t batch_entries = 256;
constexpr int random_read_wakeup_thresh = 8;
constexpr int random_write_wakeup_thresh = 128;
constexpr size_t refill_bytes = 340;
// In bits, a quarter of the 340 * 8 = 2720 bits that a refill draws.
constexpr int refill_credit = 680;
constexpr u32 reseed_after = 1024;
constexpr size_t largest_random_read = 340;
constexpr size_t write_chunk = 64;
constexpr size_t round_output = 10;
constexpr unsigned irq_states = 64;
constexpr unsigned blkdev_states = 255;

// entropy_count is an estimate in bits, kept between 0 and capacity(). extract_count counts bytes
// given out since the last forced refill and matters only to a store that is refilled.
struct entropy_store {
    u32 add_ptr = 0;
    int entropy_count = 0;
    u32 input_rotate = 0;
    u32 extract_count = 0;
    pool_shape shape = {};
    u32* pool = nullptr;

    int capacity() const { return shape.words * 32; }
};

// The last event time with its first and second differences, kept for each source so that the
// rhythm of one does not disturb the estimate of another.
struct timer_rand_state {
    u32 last_time = 0;
    s32 last_delta = 0;
    s32 last_delta2 = 0;
    bool dont_count = false;
};

struct batch_entry {
    u32 words[2];
};

entropy_store* random_state;
entropy_store* sec_random_state;

batch_entry* batch_entropy_pool;
int* batch_entropy_credit;
// Interrupts advance the head and the timer task advances the tail. Equal indices mean an empty
// ring, so one slot stays unused and it holds 255 samples.
unsigned batch_head, batch_tail;
tq_entry batch_tqueue;

wait_queue random_read_wait;
wait_queue random_write_wait;

timer_rand_state keyboard_timer_state;
timer_rand_state mouse_timer_state;
timer_rand_state extract_timer_state;
timer_rand_state* irq_timer_state[irq_states];
timer_rand_state* blkdev_timer_state[blkdev_states];

constexpr u32 rotate_left(u32 value, unsigned bits)
{
    // A shift by 32 is undefined in C++, so a rotation by 0 is handled apart; input_rotate does
    // take that value.
    return bits ? value << bits | value >> (32 - bits) : value;
}

// The size is rounded up to a multiple of 16 words and must then match a row of the table: 100
// bytes become 32 words, while 300 bytes become 80 and give -EINVAL.
int create_entropy_store(size_t bytes, entropy_store*& made)
{
    u32 words = round_up<u32>((bytes + 3) / 4, 16);
    const pool_shape* shape = poolinfo_table;
    while (shape->words && shape->words != words)
        shape++;
    if (!shape->words)
        return -EINVAL;
    void* memory = kmalloc(sizeof(entropy_store) + words * sizeof(u32), MEM_KERNEL);
    if (!memory)
        return -ENOMEM;
    made = new (memory) entropy_store{.shape = *shape};
    // The words follow the header in the same allocation, so the two are freed together.
    made->pool = reinterpret_cast<u32*>(made + 1);
    return 0;
}

void clear_entropy_store(entropy_store& store)
{
    store.add_ptr = 0;
    store.entropy_count = 0;
    store.input_rotate = 0;
    store.extract_count = 0;
    memset(store.pool, 0, store.shape.words * sizeof(u32));
}

// Stirs words in without touching the entropy estimate; callers credit separately. Each word is
// rotated, combined with the old word and five taps, and folded through the twist table.
void add_entropy_words(entropy_store& store, const u32* in, size_t count)
{
    const pool_shape& shape = store.shape;
    u32 mask = shape.words - 1;
    for (size_t n = 0; n < count; n++) {
        u32 w = rotate_left(in[n], store.input_rotate);
        // Writing moves downwards and wraps from 0 to the last word. The rotation grows by 7 for
        // each word and by 14 at index 0, so successive passes over the pool line up the input
        // bits differently.
        u32 i = store.add_ptr = (store.add_ptr - 1) & mask;
        store.input_rotate = (store.input_rotate + (i ? 7 : 14)) & 31;
        u32* pool = store.pool;
        w ^= pool[(i + shape.tap1) & mask] ^ pool[(i + shape.tap2) & mask] ^ pool[(i + shape.tap3) & mask] ^
             pool[(i + shape.tap4) & mask] ^ pool[(i + shape.tap5) & mask] ^ pool[i];
        pool[i] = (w >> 3) ^ twist_table[w & 7];
    }
}

void credit_entropy_store(entropy_store& store, int bits)
{
    // The credit comes from programs too: summed in 64 bits, no credit can wrap the count.
    store.entropy_count = clamp<s64>(s64{store.entropy_count} + bits, 0, store.capacity());
}

void wake_readers_if_enough()
{
    if (random_state && random_state->entropy_count >= random_read_wakeup_thresh)
        wake_queue_interruptible_all(random_read_wait);
}

// Empties the ring from the timer task queue, crediting each sample after it is mixed. Readers are
// woken once, after the whole batch.
void batch_entropy_process(void*)
{
    entropy_store* primary = random_state;
    if (!primary)
        return;
    while (batch_tail != batch_head) {
        add_entropy_words(*primary, batch_entropy_pool[batch_tail].words, 2);
        credit_entropy_store(*primary, batch_entropy_credit[batch_tail]);
        batch_tail = (batch_tail + 1) & (batch_entries - 1);
    }
    wake_readers_if_enough();
}

u32 magnitude(s32 value)
{
    // Negated as unsigned, so the most negative value gives 0x80000000 instead of overflowing.
    return value < 0 ? -static_cast<u32>(value) : value;
}

// Credits an event by how irregular its timing is, using the smallest of three orders of
// difference. A steady interval makes the second difference 0 and earns nothing. With a delta of
// 40 after one of 20, and an earlier second difference of 50, the differences are 40, 20 and -30;
// the smallest, 20, is halved to 10 and earns 3 bits.
void add_timer_randomness(timer_rand_state& state, u32 number)
{
    u32 time = jiffies;
    int credit = 0;
    if (!state.dont_count) {
        s32 delta = time - state.last_time;
        s32 delta2 = delta - state.last_delta;
        s32 delta3 = delta2 - state.last_delta2;
        state.last_time = time;
        state.last_delta = delta;
        state.last_delta2 = delta2;
        u32 smallest = min(min(magnitude(delta), magnitude(delta2)), magnitude(delta3));
        smallest = (smallest >> 1) & 0xfff;
        credit = smallest > 1 ? min(log2_floor(smallest), 11u) : 0;
    }
    // The sample is stored even when its credit is 0, since mixing it in does no harm.
    batch_entropy_store(number, time, credit);
}

enum extract_flag : unsigned { to_user = 1, refill = 2 };

void refill_from_primary(entropy_store& store, bool credit);

// Draws count bytes from a store and debits its estimate, which limits nothing here: asking for
// more than the estimate just takes it to 0. to_user marks the buffer as a program's address and
// allows rescheduling; refill tops the store up from the primary pool first.
ssize_t extract_entropy(entropy_store& store, void* buffer, size_t count, unsigned how)
{
    add_timer_randomness(extract_timer_state, count);
    store.entropy_count = min(store.entropy_count, store.capacity());
    if (how & refill) {
        // For 100 bytes from a secondary pool holding 700 bits, 800 are needed, so a refill adds
        // 680 and the sum is clamped to 1024. The debit below then leaves 224.
        if (static_cast<size_t>(store.entropy_count) < 8 * count)
            refill_from_primary(store, true);
        // After more than 1024 bytes of output fresh words are mixed in whatever the estimate
        // says, without credit.
        if (store.extract_count > reseed_after) {
            refill_from_primary(store, false);
            store.extract_count = 0;
        }
    }
    if (static_cast<size_t>(store.entropy_count) / 8 >= count)
        store.entropy_count -= 8 * count;
    else
        store.entropy_count = 0;
    if (store.entropy_count < random_write_wakeup_thresh)
        wake_queue_interruptible_all(random_write_wait);
    store.extract_count += count;

    size_t delivered = 0;
    u32 chaining[5];
    while (delivered < count) {
        // Without preemption a long read would otherwise keep the processor to itself. A signal
        // ends it early with the bytes delivered so far, or -ERESTARTSYS if there are none.
        if ((how & to_user) && read_once(current->resched_needed)) {
            if (signal_pending()) {
                if (!delivered)
                    delivered = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        chaining[0] = 0x67452301;
        chaining[1] = 0xefcdab89;
        chaining[2] = 0x98badcfe;
        chaining[3] = 0x10325476;
        chaining[4] = 0xc3d2e1f0;
        // Hashes the pool 16 words at a time and mixes one hash word back after each block, so the
        // next round starts from a changed pool. For the eight blocks of the primary pool the
        // words taken are 0, 2, 4, 1, 3, 0, 2, 4.
        for (u32 block = 0; block < store.shape.words / 16; block++) {
            sha1_transform(chaining, store.pool + 16 * block);
            add_entropy_words(store, &chaining[(2 * block) % 5], 1);
        }
        // Folds the 20-byte hash in half, to the ten bytes of round_output, so that the full hash
        // state is never given out.
        chaining[0] ^= chaining[3];
        chaining[1] ^= chaining[4];
        chaining[2] = (chaining[2] & 0xffff0000) | ((chaining[2] ^ (chaining[2] >> 16)) & 0xffff);
        size_t n = min(count - delivered, round_output);
        if (how & to_user) {
            user_ptr<void> to(address_of(buffer) + delivered);
            if (copy_to_user(to, chaining, n) == n) {
                delivered = -EFAULT;
                break;
            }
        } else {
            memcpy(static_cast<u8*>(buffer) + delivered, chaining, n);
        }
        delivered += n;
        add_timer_randomness(extract_timer_state, count - delivered);
    }
    memset(chaining, 0, sizeof chaining);
    return delivered;
}

// The draw from the primary pool passes no refill flag, so extract_entropy does not come back
// here. The copy on the stack is cleared after use.
void refill_from_primary(entropy_store& store, bool credit)
{
    u32 drawn[refill_bytes / 4];
    extract_entropy(*random_state, drawn, sizeof drawn, 0);
    add_entropy_words(store, drawn, refill_bytes / 4);
    if (credit)
        credit_entropy_store(store, refill_credit);
    memset(drawn, 0, sizeof drawn);
}

// Gives a pool a starting state from the clock and the system identity, 48 steps of 8 bytes. No
// entropy is credited for it.
void init_std_data(entropy_store& store)
{
    timeval now;
    do_gettimeofday(now);
    u32 words[2] = {static_cast<u32>(now.tv_sec), static_cast<u32>(now.tv_usec)};
    add_entropy_words(store, words, 2);
    const u8* identity = reinterpret_cast<const u8*>(&system_utsname);
    for (size_t offset = 0; offset < 384; offset += sizeof words) {
        memcpy(words, identity + offset, sizeof words);
        add_entropy_words(store, words, 2);
    }
}

// Blocks until the primary pool's estimate covers at least one byte, then returns what it covers:
// with 200 bits, a request for 100 bytes yields 25. A single read gives at most 340 bytes.
ssize_t random_read(file& file, user_ptr<char> buffer, size_t count, loff_t&)
{
    if (!count)
        return 0;
    if (!random_state || !sec_random_state)
        return -EIO;
    ssize_t result = 0;
    {
        scoped_waiter waiter(random_read_wait, task_state::interruptible);
        for (;;) {
            // Prepared before the estimate is read, so that a wake-up arriving between the test
            // and the sleep is not lost.
            waiter.prepare();
            size_t n =
                min(min(count, largest_random_read), static_cast<size_t>(random_state->entropy_count / 8));
            if (n) {
                // extract_entropy may call schedule(); still marked interruptible, the task would
                // go to sleep there instead of merely yielding.
                set_current_state(task_state::running);
                result = extract_entropy(*sec_random_state, reinterpret_cast<void*>(buffer.address()), n,
                                         to_user | refill);
                break;
            }
            if (is_nonblocking(file)) {
                result = -EAGAIN;
                break;
            }
            if (waiter.interrupted()) {
                result = -ERESTARTSYS;
                break;
            }
            waiter.sleep();
        }
    }
    if (result > 0)
        update_atime(inode_of(file));
    return result;
}

// Never waits for entropy: once the estimate is used up, output continues from the hash alone.
ssize_t urandom_read(file&, user_ptr<char> buffer, size_t count, loff_t&)
{
    if (!sec_random_state)
        return -EIO;
    return extract_entropy(*sec_random_state, reinterpret_cast<void*>(buffer.address()), count,
                           to_user | refill);
}

// Mixes program data into the primary pool in 64-byte pieces without crediting it. After a partial
// fault the bytes already taken are returned, and -EFAULT only if there were none.
ssize_t mix_from_user(user_ptr<const char> buffer, size_t count)
{
    size_t taken = 0;
    while (taken < count) {
        u32 words[write_chunk / 4] = {};
        size_t n = min(count - taken, write_chunk);
        size_t copied = n - copy_from_user(words, buffer + taken, n);
        if (!copied)
            return taken ? static_cast<ssize_t>(taken) : -EFAULT;
        // Rounded up to whole words: 5 bytes mix in 2 words, the last three bytes being zeros from
        // the cleared buffer.
        if (random_state)
            add_entropy_words(*random_state, words, (copied + 3) / 4);
        taken += copied;
        if (copied < n)
            break;
    }
    return taken;
}

ssize_t random_write(file& file, user_ptr<const char> buffer, size_t count, loff_t&)
{
    ssize_t taken = mix_from_user(buffer, count);
    if (taken > 0) {
        inode& node = inode_of(file);
        node.i_mtime = xtime.tv_sec;
        mark_inode_dirty(node);
    }
    return taken;
}

// Readable from 8 bits up and writable below 128, so both can hold at once: a program that feeds
// the pool is asked for data only when it runs low.
unsigned random_poll(file& file, poll_table* table)
{
    poll_wait(file, random_read_wait, table);
    poll_wait(file, random_write_wait, table);
    unsigned mask = 0;
    int count = random_state ? random_state->entropy_count : 0;
    if (count >= random_read_wakeup_thresh)
        mask |= poll_readable;
    if (count < random_write_wakeup_thresh)
        mask |= POLLOUT;
    return mask;
}

// The argument points at the credit in bits, the size in bytes, and then the data. The credit
// comes after mixing, so data that cannot be read at all earns none.
int add_entropy_request(unsigned long argument)
{
    user_ptr<const s32> header(argument);
    s32 bits, size;
    if (get_user(bits, header) || get_user(size, header + 1))
        return -EFAULT;
    if (bits < 0 || size < 0)
        return -EINVAL;
    ssize_t taken = mix_from_user((header + 2).as<const char>(), size);
    if (taken < 0)
        return taken;
    credit_entropy_store(*random_state, bits);
    wake_readers_if_enough();
    return 0;
}

int get_pool_request(unsigned long argument)
{
    user_ptr<s32> header(argument);
    if (put_user(random_state->entropy_count, header))
        return -EFAULT;
    s32 wanted;
    // Read before the next step, which overwrites this same field with the pool's size in words.
    if (get_user(wanted, user_ptr<const s32>(header + 1)))
        return -EFAULT;
    if (put_user(static_cast<s32>(random_state->shape.words), header + 1))
        return -EFAULT;
    if (wanted < 0)
        return -EINVAL;
    size_t words = min<size_t>(wanted, random_state->shape.words);
    if (copy_to_user(header + 2, random_state->pool, words * sizeof(u32)))
        return -EFAULT;
    return 0;
}

int random_ioctl(inode&, file&, unsigned request, unsigned long argument)
{
    if (!random_state)
        return -EIO;
    // Answered before the capability test, so any program that has the device open may read the
    // estimate.
    if (request == RNDGETENTCNT)
        return put_user(random_state->entropy_count, user_ptr<int>(argument));
    if (!capable(capability::sys_admin))
        return -EPERM;
    switch (request) {
    case RNDADDTOENTCNT: {
        int bits;
        if (get_user(bits, user_ptr<const int>(argument)))
            return -EFAULT;
        credit_entropy_store(*random_state, bits);
        wake_readers_if_enough();
        return 0;
    }
    case RNDGETPOOL:
        return get_pool_request(argument);
    case RNDADDENTROPY:
        return add_entropy_request(argument);
    case RNDZAPENTCNT:
        random_state->entropy_count = 0;
        return 0;
    case RNDCLEARPOOL:
        // The cleared pool is seeded again at once, so that it does not stay all zeros.
        clear_entropy_store(*random_state);
        init_std_data(*random_state);
        return 0;
    }
    return -EINVAL;
}

} // namespace

constinit const file_operations random_fops = {
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .ioctl = random_ioctl,
};

constinit const file_operations urandom_fops = {
    .read = urandom_read,
    .write = random_write,
    .ioctl = random_ioctl,
};

// May be called from interrupts: it only fills a slot and queues the timer task. Before the ring
// is allocated samples are dropped.
void batch_entropy_store(u32 first, u32 second, int credit)
{
    if (!batch_entropy_pool)
        return;
    irq_guard guard;
    batch_entropy_pool[batch_head] = {{first, second}};
    batch_entropy_credit[batch_head] = credit;
    unsigned next = (batch_head + 1) & (batch_entries - 1);
    // A full ring leaves the head where it is, so this sample is lost and its slot is used again
    // by the next one.
    if (next == batch_tail)
        return;
    task_queue_add(batch_tqueue, tq_timer);
    batch_head = next;
}

void add_keyboard_randomness(u8 scancode)
{
    add_timer_randomness(keyboard_timer_state, scancode);
}

void add_mouse_randomness(u32 value)
{
    add_timer_randomness(mouse_timer_state, value);
}

// Only lines prepared by rand_alloc_irq_state contribute; others return at once, so nothing is
// allocated at interrupt time.
void add_interrupt_randomness(unsigned irq)
{
    if (irq >= irq_states || !irq_timer_state[irq])
        return;
    add_timer_randomness(*irq_timer_state[irq], 0x100 + irq);
}

void add_blkdev_randomness(unsigned major)
{
    if (major >= blkdev_states)
        return;
    timer_rand_state*& state = blkdev_timer_state[major];
    if (!state) {
        // The state is made at the first event of a major, with MEM_ATOMIC because that event may
        // arrive where sleeping is not allowed. If memory is short, a later event tries again.
        void* memory = kmalloc_zeroed(sizeof(timer_rand_state), MEM_ATOMIC);
        if (!memory)
            return;
        state = new (memory) timer_rand_state{};
    }
    add_timer_randomness(*state, 0x200 + major);
}

void rand_alloc_irq_state(unsigned irq)
{
    if (irq >= irq_states || irq_timer_state[irq])
        return;
    void* memory = kmalloc_zeroed(sizeof(timer_rand_state), MEM_KERNEL);
    if (memory)
        irq_timer_state[irq] = new (memory) timer_rand_state{};
}

// Takes bytes from the secondary pool, or directly from the primary one while there is no
// secondary. With neither, the buffer is left as it was and a notice is logged.
void get_random_bytes(void* buffer, size_t count)
{
    if (sec_random_state)
        extract_entropy(*sec_random_state, buffer, count, refill);
    else if (random_state)
        extract_entropy(*random_state, buffer, count, 0);
    else
        printk(KERN_NOTICE "get_random_bytes called before random driver initialization\n");
}

void rand_pools_init()
{
    if (create_entropy_store(primary_bytes, random_state))
        return;
    batch_entropy_pool = static_cast<batch_entry*>(kmalloc(batch_entries * sizeof(batch_entry), MEM_KERNEL));
    batch_entropy_credit = static_cast<int*>(kmalloc(batch_entries * sizeof(int), MEM_KERNEL));
    // Both arrays or neither: batch_entropy_store tests only the pool pointer before it writes to
    // the two of them.
    if (!batch_entropy_pool || !batch_entropy_credit) {
        kfree(exchange(batch_entropy_pool, nullptr));
        kfree(exchange(batch_entropy_credit, nullptr));
        return;
    }
    batch_head = batch_tail = 0;
    batch_tqueue = {.routine = batch_entropy_process, .data = random_state};
    // If this fails the ring keeps working, but reads of both random devices give -EIO.
    if (create_entropy_store(secondary_bytes, sec_random_state))
        return;
    clear_entropy_store(*random_state);
    clear_entropy_store(*sec_random_state);
    init_std_data(*random_state);
    for (timer_rand_state*& state : irq_timer_state)
        state = nullptr;
    for (timer_rand_state*& state : blkdev_timer_state)
        state = nullptr;
    keyboard_timer_state = {};
    mouse_timer_state = {};
    // Output requests are sampled for their timing but earn no credit, so reading cannot raise the
    // estimate.
    extract_timer_state = {.dont_count = true};
}
