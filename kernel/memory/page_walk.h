// Walks over the page-table entries of a range of addresses.
//
// A visitor may sleep only if its caller holds `map_sem`, which keeps the tables in place.
#pragma once

#include <asm/pgtable.h>
#include <kavro/lib/span.h>

// Who is walking, for the report of a damaged directory.
struct walker {
    const char* source;
    int line;

    constexpr walker(const char* source, int line = __builtin_LINE()) : source(source), line(line) {}
};

// Reports a damaged slot and empties it.
[[gnu::cold]] void discard_bad_slot(page_dir_slot& slot, walker who);

inline bool has_table(page_dir_slot& slot, walker who)
{
    if (!slot.empty() && slot.bad()) [[unlikely]]
        discard_bad_slot(slot, who);
    return !slot.empty();
}

// Where the part of a range ends that lies under the same slot as `address`.
constexpr uintptr_t table_end(uintptr_t address, uintptr_t end)
{
    return min(round_down(address, page_table_span) + page_table_span, end);
}

// Calls `visit(entries, address)` for each table's share of the range, passing over slots without one.
// A result other than 0 ends the walk, and is its result.
template <typename Visitor>
int walk_tables(page_directory& directory, uintptr_t start, uintptr_t end, walker who, Visitor visit)
{
    for (uintptr_t address = start, next; address < end; address = next) {
        next = table_end(address, end);
        page_dir_slot& slot = directory.slot(address);
        if (!has_table(slot, who))
            continue;
        if (int stop = visit(span<pte>(slot.entry(address), (next - address) >> PAGE_SHIFT), address))
            return stop;
    }
    return 0;
}

// Calls `visit(entry, address)` for each entry that is not empty. If the visitor has a result, one other
// than 0 ends the walk.
template <typename Visitor>
int walk_entries(page_directory& directory, uintptr_t start, uintptr_t end, walker who, Visitor visit)
{
    return walk_tables(directory, start, end, who, [&](span<pte> entries, uintptr_t address) {
        for (pte& entry : entries) {
            if (!entry.empty()) {
                if constexpr (__is_void(decltype(visit(entry, address))))
                    visit(entry, address);
                else if (int stop = visit(entry, address))
                    return stop;
            }
            address += PAGE_SIZE;
        }
        return 0;
    });
}
