// The trees of I/O-port and memory claims, and the table of DMA channels.
//
// The trees change only while drivers start and stop, in process context, without a lock. The DMA flags
// change with interrupts off.
#include <asm/irqflags.h>
#include <asm/page.h>
#include <kavro/abi/errno.h>
#include <kavro/core/log.h>
#include <kavro/core/resource.h>
#include <kavro/lib/format.h>
#include <kavro/memory/slab.h>

namespace {

// Keeps claims on address ranges as trees in which siblings are sorted and disjoint and a child
// lies within its parent. A claim enters a tree through insert_resource_child, which names the
// obstacle or returns null, and leaves it through unlink_resource. The region calls allocate and
// free their own records; the other calls link a record of the caller's, which must stay in place
// while linked. The DMA channels are a separate table of busy flags and names.
constexpr unsigned dma_channel_count = 8;
constexpr unsigned cascade_channel = 4;
constexpr int line_reserve = 80;
constexpr int max_indent = 8;

struct dma_channel {
    bool busy;
    const char* name;
};

// The second controller hangs on channel 4 of the first.
dma_channel dma_channels[dma_channel_count] = {{}, {}, {}, {}, {true, "cascade"}};
static_assert(cascade_channel == 4);

bool contains(const resource& outer, u32 start, u32 end)
{
    return start >= outer.start && end <= outer.end;
}

// Links the claim in order among the parent's children, or names what is in its way.
resource* insert_resource_child(resource& parent, resource& claim)
{
    // Ends are inclusive, so a length of 0 at 0x10 arrives as 0x10-0xf and fails the first test.
    // The parent itself as the answer means that the range does not fit inside it, whereas a child
    // means a collision.
    if (claim.end < claim.start || !contains(parent, claim.start, claim.end))
        return &parent;
    for (resource& child : parent.children) {
        if (child.start > claim.end)
            break;
        // Children that end before the claim are passed over; the first that does not must overlap
        // it, since the test above has ruled out one that starts behind it.
        if (child.end >= claim.start)
            return &child;
    }
    parent.children.insert_before_first(claim,
                                        [&](const resource& child) { return child.start > claim.end; });
    claim.parent = &parent;
    return nullptr;
}

// A record that is in no tree is refused, so a second release does no harm.
int unlink_resource(resource& claim)
{
    if (!claim.parent || !claim.parent->children.remove(claim))
        return -EINVAL;
    claim.parent = nullptr;
    return 0;
}

// Tries each gap among the children, from the root's start; a gap of exactly `size` fits.
int find_free_resource_range(resource& root, resource& claim, u32 size, u32 lowest, u32 highest,
                             u32 alignment, resource_adjuster* adjust, void* data)
{
    u32 candidate = root.start;
    resource* next = root.children.first();
    for (;;) {
        // A child at 0 makes this wrap to 0xffffffff, but the next test then skips the gap, since
        // no candidate is below 0.
        u32 gap_end = next ? next->start - 1 : root.end;
        if (!next || candidate < next->start) {
            resource trial = {.start = max(candidate, lowest), .end = min(gap_end, highest)};
            trial.start = round_up(trial.start, alignment);
            if (adjust)
                adjust(data, trial, size);
            // The first test keeps the unsigned subtraction from wrapping when the limits leave
            // nothing. A gap 0x100-0x1ff counts 0xff + 1 = 0x100, so a size of 0x100 still fits.
            if (trial.start <= trial.end && trial.end - trial.start + 1 >= size) {
                claim.start = trial.start;
                claim.end = trial.start + size - 1;
                return 0;
            }
        }
        if (!next)
            return -EBUSY;
        candidate = next->end + 1;
        next = next->sibling;
    }
}

void format_resource_level(const resource& parent, text_writer& out, int depth, const char* format)
{
    for (const resource& child : parent.children) {
        // Ends the listing early once fewer than 80 characters are left, instead of starting a
        // line that might not fit.
        if (out.room() < line_reserve)
            return;
        // The format opens with eight spaces, and skipping some of them sets the indent: depth 1
        // skips 8, depth 2 skips 6, and from depth 5 on all eight are printed.
        int dropped = max(0, max_indent - 2 * (depth - 1));
        out.print(format + dropped, child.start, child.end, child.name ? child.name : "<BAD>");
        format_resource_level(child, out, depth + 1, format);
    }
}

} // namespace

constinit resource ioport_resource = {
    .name = "PCI IO", .start = 0, .end = 0xffff, .flags = resource_flag::io};
constinit resource iomem_resource = {
    .name = "PCI mem", .start = 0, .end = 0xffffffff, .flags = resource_flag::memory};

int request_resource(resource& root, resource& claim)
{
    return insert_resource_child(root, claim) ? -EBUSY : 0;
}

int release_resource(resource& claim)
{
    return unlink_resource(claim);
}

int check_resource(resource& root, u32 start, u32 length)
{
    resource trial = {.start = start, .end = start + length - 1};
    if (insert_resource_child(root, trial))
        return -EBUSY;
    // The trial lives on this stack frame, so it must leave the tree before the return.
    unlink_resource(trial);
    return 0;
}

int allocate_resource(resource& root, resource& claim, u32 size, u32 lowest, u32 highest, u32 alignment,
                      resource_adjuster* adjust, void* data)
{
    if (int error = find_free_resource_range(root, claim, size, lowest, highest, alignment, adjust, data))
        return error;
    return insert_resource_child(root, claim) ? -EBUSY : 0;
}

// Goes down into windows that hold the range; a busy claim or the parent's own edge refuses it.
resource* __request_region(resource& root, u32 start, u32 length, const char* name)
{
    resource* claim = kmalloc_object<resource>(MEM_KERNEL);
    if (!claim)
        return nullptr;
    *claim = {.name = name, .start = start, .end = start + length - 1, .flags = resource_flag::busy};
    for (resource* parent = &root;;) {
        resource* conflict = insert_resource_child(*parent, *claim);
        if (!conflict)
            return claim;
        // A range that sticks out of its parent cannot be placed deeper either. With a window
        // 0x1000-0x1fff, a claim 0x1f00-0x20ff first collides with the window, goes down into it
        // and is refused there.
        if (conflict == parent || conflict->flags.has(resource_flag::busy)) {
            kfree(claim);
            return nullptr;
        }
        parent = conflict;
    }
}

int __check_region(resource& root, u32 start, u32 length)
{
    resource* claim = __request_region(root, start, length, "check-region");
    // A failed allocation also gives null, and so reads as busy.
    if (!claim)
        return -EBUSY;
    release_resource(*claim);
    kfree(claim);
    return 0;
}

void __release_region(resource& root, u32 start, u32 length)
{
    u32 end = start + length - 1;
    resource* child = root.children.first();
    while (child) {
        if (!contains(*child, start, end)) {
            child = child->sibling;
            continue;
        }
        if (!child->flags.has(resource_flag::busy)) {
            child = child->children.first();
            continue;
        }
        if (child->start == start && child->end == end) {
            unlink_resource(*child);
            kfree(child);
            return;
        }
        // A busy claim that holds the range without matching it exactly ends the search: part of a
        // claim cannot be released.
        break;
    }
    printk("Trying to free nonexistent resource <%04x-%04x>\n", start, end);
}

int format_resource_tree(const resource& root, char* buffer, int size)
{
    const char* format = root.end > 0xffff ? "        %08x-%08x : %s\n" : "        %04x-%04x : %s\n";
    text_writer out(buffer, size);
    format_resource_level(root, out, 1, format);
    return out.length();
}

int request_dma(unsigned channel, const char* name)
{
    if (channel >= dma_channel_count)
        return -EINVAL;
    irq_guard guard;
    // Tests and sets in one step; when the channel was taken, the flag stays as it was, and so
    // does the holder's name.
    if (exchange(dma_channels[channel].busy, true))
        return -EBUSY;
    dma_channels[channel].name = name;
    return 0;
}

void free_dma(unsigned channel)
{
    if (channel >= dma_channel_count) {
        printk("Trying to free DMA%d\n", channel);
        return;
    }
    bool was_busy;
    {
        irq_guard guard;
        was_busy = exchange(dma_channels[channel].busy, false);
    }
    if (!was_busy)
        printk("Trying to free free DMA%d\n", channel);
}

int format_dma_channels(char* page)
{
    text_writer out(page, PAGE_SIZE);
    for (unsigned channel = 0; channel < dma_channel_count; channel++) {
        if (dma_channels[channel].busy)
            out.print("%2d: %s\n", channel, dma_channels[channel].name);
    }
    return out.length();
}
