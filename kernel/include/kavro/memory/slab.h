// Kernel objects: a cache for each kind that is common, and `kmalloc` for the rest.
//
// Any context may free, and may allocate with `MEM_ATOMIC`. Only tasks make, shrink and destroy caches.
#pragma once

#include <kavro/memory/page_alloc.h>

enum class cache_flag : u32 {
    no_reap = 0x1000,
    line_align = 0x2000,
    // The allocator's own:
    off_slab_record = 0x10000,
    off_slab_index = 0x20000,
    general = 0x80000,
};
FLAG_ENUM(cache_flag);
using cache_flags = flags<cache_flag>;

inline constexpr cache_flag CACHE_NO_REAP = cache_flag::no_reap;
inline constexpr cache_flag CACHE_LINE_ALIGN = cache_flag::line_align;

enum class ctor_flag : u32 { construct = 1, atomic = 2 };
FLAG_ENUM(ctor_flag);

// A constructor runs when the object's slab is made and a destructor when it goes, not at each allocation.
using slab_object_routine = void (*)(void* object, kmem_cache& cache, flags<ctor_flag> how);

// `offset` is the step by which slabs are coloured; 0 leaves that to the allocator. Null on failure.
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, cache_flags options,
                              slab_object_routine ctor = nullptr, slab_object_routine dtor = nullptr);

// 0 when it is gone; 1 when it is not, as when objects are still in use.
int kmem_cache_destroy(kmem_cache* cache);

// Frees the unused slabs, and tells whether others remain.
bool kmem_cache_shrink(kmem_cache* cache);

void* kmem_cache_alloc(kmem_cache* cache, mem_flags how);
void kmem_cache_free(kmem_cache* cache, void* object);

inline constexpr size_t kmalloc_max_size = 128 * KB;

void* kmalloc(size_t size, mem_flags how);
void* kmalloc_zeroed(size_t size, mem_flags how);

// Only the first accepts null.
void kfree(const void* memory);
void kfree_s(const void* memory, size_t size);

// Null for a size above `kmalloc_max_size`.
kmem_cache* kmem_find_general_cachep(size_t size);

// A constructed record, or null; `extra` bytes behind it are left as they come.
template <typename T>
T* kmalloc_object(mem_flags how, size_t extra = 0)
{
    void* memory = kmalloc(sizeof(T) + extra, how);
    return memory ? construct<T>(memory) : nullptr;
}

// Uninitialised; null also when the size does not fit a word.
template <typename T>
T* kmalloc_array(size_t count, mem_flags how)
{
    size_t bytes;
    return checked_multiply(count, sizeof(T), bytes) ? static_cast<T*>(kmalloc(bytes, how)) : nullptr;
}

// Memory from `kmalloc`, freed at the end of the scope: `owned<T> record(kmalloc_object<T>(MEM_KERNEL))`.
template <typename T>
class [[nodiscard, clang::trivial_abi]] owned {
public:
    constexpr owned() = default;
    constexpr owned(decltype(nullptr)) {}
    explicit owned(T* memory) : memory_(memory) {}
    owned(owned&& other) noexcept : memory_(other.detach()) {}
    ~owned() { reset(); }

    owned& operator=(owned&& other) noexcept
    {
        reset(other.detach());
        return *this;
    }

    void reset(T* memory = nullptr)
    {
        if (T* old = exchange(memory_, memory))
            kfree(old);
    }

    // Hands the memory to whoever stores the pointer.
    [[nodiscard]] T* detach() { return exchange(memory_, nullptr); }

    T* get() const { return memory_; }
    auto& operator*() const { return *memory_; }
    T* operator->() const { return memory_; }
    auto& operator[](size_t index) const { return memory_[index]; }
    explicit operator bool() const { return memory_ != nullptr; }

private:
    T* memory_ = nullptr;
};

// The cache of one kind of record. A `constinit` global, created at start-up.
template <typename T>
class object_cache : pinned {
public:
    [[nodiscard]] bool create(const char* name, cache_flags options = CACHE_LINE_ALIGN,
                              slab_object_routine ctor = nullptr)
    {
        // Objects that are not aligned to lines are aligned only to words.
        if constexpr (alignof(T) > sizeof(u32))
            options.set(CACHE_LINE_ALIGN);
        cache_ = kmem_cache_create(name, round_up(sizeof(T), sizeof(u32)), 0, options, ctor);
        return cache_ != nullptr;
    }

    // A record constructed afresh, or null.
    T* alloc(mem_flags how)
    {
        void* memory = alloc_raw(how);
        return memory ? construct<T>(memory) : nullptr;
    }

    // As its last user, or the cache's constructor, left it.
    T* alloc_raw(mem_flags how) { return static_cast<T*>(kmem_cache_alloc(cache_, how)); }

    void free(T& object) { kmem_cache_free(cache_, &object); }
    bool shrink() { return kmem_cache_shrink(cache_); }
    kmem_cache* raw() const { return cache_; }

private:
    kmem_cache* cache_ = nullptr;
};

// For reclaim: gives the unused slabs of one cache back to the page allocator.
void kmem_reap(mem_flags how);

// Writes /proc/slabinfo into a page, and gives its length.
int get_slabinfo_text(char* page);

// Start-up: the first before any cache is made, the second once there are pages.
void slab_early_init();
void kmem_cache_sizes_init();
