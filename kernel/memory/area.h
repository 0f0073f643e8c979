// What the calls that change an address space share: cutting areas, and walking those of a range.
#pragma once

#include <kavro/core/task.h>
#include <kavro/memory/mm.h>

inline constexpr int max_area_count = 65536;

// The tree, ordered by the areas' ends. Insertion gives the neighbours between which the area went.
struct area_neighbours {
    vm_area_struct* before = nullptr;
    vm_area_struct* after = nullptr;
};

area_neighbours insert_vma_tree_node(vm_area_struct& area, vm_area_struct*& root);
void remove_vma_tree_node(vm_area_struct& area, vm_area_struct*& root);

// A record on its way into an address space, freed unless it is detached.
class [[nodiscard]] spare_area : pinned {
public:
    explicit spare_area(bool needed = true) : record_(needed ? area_record_cache.alloc(MEM_KERNEL) : nullptr)
    {}

    ~spare_area()
    {
        if (record_)
            area_record_cache.free(*record_);
    }

    explicit operator bool() const { return record_ != nullptr; }
    vm_area_struct& operator*() const { return *record_; }
    vm_area_struct* operator->() const { return record_; }
    vm_area_struct& detach() { return *exchange(record_, nullptr); }

private:
    vm_area_struct* record_;
};

// Makes the spare record one more area of the same object as `model`, showing at `start` what that shows
// at `model_address`, and inserts it.
vm_area_struct& insert_area_like(spare_area& spare, const vm_area_struct& model, uintptr_t model_address,
                                 uintptr_t start, uintptr_t end);

// Splits the area so that the range becomes an area of its own. Null, and no change, without memory.
vm_area_struct* isolate_range(vm_area_struct& area, uintptr_t start, uintptr_t end);

// The first takes an area out of its address space; the second closes and frees one that is in none.
void unlink_area(vm_area_struct& area, vm_area_struct* previous);
void destroy_area(vm_area_struct& area);

// Accounts for a range that an area with these flags has gained, and brings it in if they lock it.
void charge_new_range(mm_struct& mm, area_flags kind, uintptr_t start, uintptr_t end);

inline bool exceeds_limit(u32 pages, size_t more_bytes, unsigned resource)
{
    return u64(pages) * PAGE_SIZE + more_bytes > current_limit(resource);
}

// Memory that the program may fill, and that only swap could take.
inline bool needs_commitment(area_flags kind)
{
    return kind.has(area_flag::write) && !kind.has(area_flag::shared);
}

// False for a start that is not a page's, and for a range that wraps once it is rounded to pages.
[[nodiscard]] inline bool page_range_end(uintptr_t start, size_t length, uintptr_t& end)
{
    return offset_in_page(start) == 0 && checked_round_up(length, PAGE_SIZE, length) &&
           checked_add(start, length, end);
}

enum class at_hole { stop, go_on };

// Calls `visit(area, from, to)` for each area's share of the range, until one gives an error. A range that
// is not wholly mapped gives `hole_error`. The visitor may split its area, or let go of `map_sem`.
template <typename Visitor>
int walk_areas(mm_struct& mm, uintptr_t start, uintptr_t end, at_hole policy, int hole_error, Visitor visit)
{
    int outcome = 0;
    while (start < end) {
        vm_area_struct* area = find_vma(&mm, start);
        if (!area || area->start >= end || (area->start > start && policy == at_hole::stop))
            return hole_error;
        if (area->start > start)
            outcome = hole_error;
        uintptr_t from = max(start, area->start);
        start = min(end, area->end);
        if (int error = visit(*area, from, start))
            return error;
    }
    return outcome;
}
