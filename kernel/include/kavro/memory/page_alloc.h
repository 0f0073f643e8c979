// The page allocator: blocks of 2^order pages, contiguous and aligned to their size.
//
// Any context may free, and may allocate with `MEM_ATOMIC`. Nothing comes cleared unless its name says so.
#pragma once

#include <kavro/memory/page.h>

enum class mem_flag : u32 {
    wait = 0x1, // the caller may sleep, and frees memory itself when there is little
    high = 0x2, // may take from the reserves
    io = 0x4,   // freeing memory for this caller may start I/O
    dma = 0x8,
    uncached = 0x20,  // `kmalloc` only: gives the object's uncached address
    no_grow = 0x1000, // slab caches only: never adds a slab
};
FLAG_ENUM(mem_flag);
using mem_flags = flags<mem_flag>;

inline constexpr mem_flag MEM_WAIT = mem_flag::wait;
inline constexpr mem_flag MEM_HIGH = mem_flag::high;
inline constexpr mem_flag MEM_IO = mem_flag::io;
inline constexpr mem_flag MEM_DMA = mem_flag::dma;
inline constexpr mem_flag MEM_UNCACHED = mem_flag::uncached;
inline constexpr mem_flag MEM_NO_GROW = mem_flag::no_grow;

inline constexpr mem_flags MEM_ATOMIC = MEM_HIGH;
inline constexpr mem_flags MEM_BUFFER = MEM_WAIT | MEM_HIGH;
inline constexpr mem_flags MEM_USER = MEM_WAIT | MEM_IO;
inline constexpr mem_flags MEM_KERNEL = MEM_WAIT | MEM_HIGH | MEM_IO;

// Orders run from 0 to one less than this.
inline constexpr unsigned order_count = 10;

// The smallest order that holds so many bytes.
constexpr unsigned order_for_size(size_t bytes)
{
    return bytes <= PAGE_SIZE ? 0 : log2_floor(bytes - 1) + 1 - PAGE_SHIFT;
}

struct zonelist;

// The first page of the block, with a count of 1; null when there is none.
page* __alloc_pages(const zonelist& candidates, unsigned order);
page* alloc_pages(mem_flags how, unsigned order);
page* alloc_pages_node(int node, mem_flags how, unsigned order);

inline ref<page> alloc_page(mem_flags how)
{
    return adopt_ref(alloc_pages(how, 0));
}

// The same by kernel address.
void* get_free_pages(mem_flags how, unsigned order);
void* get_zeroed_page(mem_flags how);

// Ignores null, like any address outside RAM.
void free_pages(const void* block, unsigned order);

// A page of scratch memory, to the end of the scope. Test it before use.
class [[nodiscard]] page_buffer : pinned {
public:
    explicit page_buffer(mem_flags how = MEM_KERNEL) : data_(static_cast<char*>(get_free_pages(how, 0))) {}
    ~page_buffer() { free_pages(data_, 0); }

    explicit operator bool() const { return data_ != nullptr; }
    char* data() const { return data_; }
    static constexpr size_t size() { return PAGE_SIZE; }

    template <typename T>
    T* as() const
    {
        return reinterpret_cast<T*>(data_);
    }

    // Hands the page to somebody who will call `free_pages`.
    [[nodiscard]] char* detach() { return exchange(data_, nullptr); }

private:
    char* data_;
};

// What counts as little free memory for the machine as a whole, in pages.
struct free_page_limits {
    u32 min = 0;
    u32 low = 0;
    u32 high = 0;
};

extern free_page_limits freepages;

u32 count_free_pages();
u32 count_free_and_lru_pages();

// On the kernel log.
void show_free_memory();
