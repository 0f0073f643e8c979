// Claims on port and memory ranges, and on DMA channels, with their /proc texts.
#include <asm/page.h>
#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/core/resource.h>
#include <kavro/lib/string.h>
#include <support/check.h>

namespace {

// Claims port ranges, memory ranges and DMA channels, tries claims that must be refused, and reads
// the tables back as text. The region and DMA checks work on the kernel's own tables, so they give
// back what they took; the allocation checks build private trees on the stack. The text functions
// return a length, and the checks add the terminator in this shared page before comparing.
char text[PAGE_SIZE];

void regions()
{
    // Ranges include their end: eight ports from 0x2f0 reach 0x2f7. A claim from 0x2f4 therefore
    // collides, while 0x2f8 is still free.
    resource* first = __request_region(ioport_resource, 0x2f0, 8, "probe");
    CHECK(first != nullptr);
    CHECK(__request_region(ioport_resource, 0x2f0, 8, "again") == nullptr);
    CHECK(__request_region(ioport_resource, 0x2f4, 8, "overlap") == nullptr);
    CHECK_EQ(__check_region(ioport_resource, 0x2f0, 1), -EBUSY);
    CHECK_EQ(__check_region(ioport_resource, 0x2f8, 8), 0);

    // A claim inside a window that is no claim itself goes below it.
    static resource window = {
        .name = "window", .start = 0x10000000, .end = 0x1000ffff, .flags = resource_flag::memory};
    // The tree links the caller's record itself, as the parent check below shows, so the window
    // must stay in place until it is released.
    CHECK_EQ(request_resource(iomem_resource, window), 0);
    resource* inside = __request_region(iomem_resource, 0x10000100, 16, "inside");
    CHECK(inside != nullptr);
    CHECK(inside && inside->parent == &window);

    int length = format_resource_tree(iomem_resource, text, sizeof text);
    text[length] = '\0';
    // Each level of the tree indents its lines by two spaces. The search allows for other entries
    // around this pair.
    CHECK(strstr(text, "10000000-1000ffff : window\n  10000100-1000010f : inside\n") != nullptr);
    length = format_resource_tree(ioport_resource, text, sizeof text);
    text[length] = '\0';
    CHECK(strstr(text, "02f0-02f7 : probe\n") != nullptr);

    // Only a whole claim is released.
    __release_region(iomem_resource, 0x10000100, 8);
    // The start matches but eight bytes would end at 0x10000107, not 0x1000010f, so the claim
    // stays.
    CHECK(inside && inside->parent == &window);
    __release_region(iomem_resource, 0x10000100, 16);
    CHECK(window.children.empty());
    __release_region(ioport_resource, 0x2f0, 8);
    CHECK_EQ(__check_region(ioport_resource, 0x2f0, 8), 0);

    // A record that has left its tree is refused the second time.
    CHECK_EQ(release_resource(window), 0);
    CHECK_EQ(release_resource(window), -EINVAL);
}

void allocation()
{
    resource root = {.name = "root", .start = 0, .end = 0xff};
    resource low = {.name = "low", .start = 0, .end = 0xf};
    CHECK_EQ(request_resource(root, low), 0);
    resource placed = {.name = "placed"};
    // Asks for 16 units aligned to 16 between 0 and 0xff. `low` covers 0 to 0xf, so the first fit
    // starts at 0x10 and ends at 0x10 + 16 - 1 = 0x1f; both are written into `placed`.
    CHECK_EQ(allocate_resource(root, placed, 16, 0, 0xff, 16, nullptr, nullptr), 0);
    CHECK_EQ(placed.start, 0x10u);
    CHECK_EQ(placed.end, 0x1fu);

    // A gap of exactly one unit holds a claim of one unit.
    resource tight = {.name = "tight", .start = 0, .end = 0x2f};
    resource left = {.name = "left", .start = 0, .end = 0xf};
    // `left` ends at 0xf and this one starts at 0x11, so 0x10 is the only free unit. Once `one`
    // has it, the same request fails.
    resource right = {.name = "right", .start = 0x11, .end = 0x2f};
    CHECK_EQ(request_resource(tight, left), 0);
    CHECK_EQ(request_resource(tight, right), 0);
    resource one = {.name = "one"};
    CHECK_EQ(allocate_resource(tight, one, 1, 0, 0x2f, 1, nullptr, nullptr), 0);
    CHECK_EQ(one.start, 0x10u);
    resource none = {.name = "none"};
    CHECK_EQ(allocate_resource(tight, none, 1, 0, 0x2f, 1, nullptr, nullptr), -EBUSY);

    CHECK_EQ(check_resource(root, 0x18, 4), -EBUSY);
    CHECK_EQ(check_resource(root, 0x20, 4), 0);
    resource reversed = {.start = 0x40, .end = 0x30};
    // A range that ends before it starts, or passes its parent's end, gets the same -EBUSY as a
    // collision, so the code alone does not tell a caller which it was.
    CHECK_EQ(request_resource(root, reversed), -EBUSY);
    resource outside = {.start = 0xf0, .end = 0x100};
    CHECK_EQ(request_resource(root, outside), -EBUSY);
}

void dma_channels()
{
    int length = format_dma_channels(text);
    text[length] = '\0';
    // The whole text is compared, so this holds only while no driver has claimed another channel.
    CHECK(strings_equal(text, " 4: cascade\n"));
    CHECK_EQ(request_dma(8, "none"), -EINVAL);
    CHECK_EQ(request_dma(4, "again"), -EBUSY);
    CHECK_EQ(request_dma(2, "floppy"), 0);
    CHECK_EQ(request_dma(2, "floppy"), -EBUSY);
    length = format_dma_channels(text);
    text[length] = '\0';
    CHECK(strings_equal(text, " 2: floppy\n 4: cascade\n"));
    free_dma(2);
    // Freeing a free channel, or a number past the last channel, must leave the table usable; the
    // claim that follows proves that channel 2 can still be taken.
    free_dma(2);
    free_dma(9);
    CHECK_EQ(request_dma(2, "floppy"), 0);
    free_dma(2);
}

void run_resource_checks()
{
    regions();
    allocation();
    dma_channels();
    checks_done();
}
INITCALL(run_resource_checks);

} // namespace
