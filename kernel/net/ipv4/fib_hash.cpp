// One forwarding table: a zone for each prefix length in use, each zone a small hash of sorted chains.
//
// Lookups try the zones from the longest prefix to the shortest, and one bucket in each. A deleted route
// that was the only one of its prefix stays as a zombie, invisible to lookups, until the next flush.
// Changes hold the configuration lock and alter chains with soft interrupts held off.
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/proc/proc_entry.h>

namespace {

// Stores the routes of a table and finds the longest matching prefix for an address. Insert makes
// a zone on first use of a prefix length, obtains a shared record and links an entry; delete and
// flush take entries out and return the record's tree reference. A chain is ordered by key, then
// by priority, and the searches stop early by that order. The zombie count and the last chosen
// default gateway are shared by all tables.
inline constexpr u8 fib_state_zombie = 0x1;
// Set when a lookup meets the entry. An entry without it can go with no flush of the route cache,
// as no cached route came from it.
inline constexpr u8 fib_state_accessed = 0x2;
inline constexpr int fib_zombie_limit = 128;

struct fib_entry {
    fib_entry* next = nullptr;
    fib_info* info = nullptr; // holds a tree reference
    ip_address key = 0;
    u8 type = 0;
    u8 scope = 0;
    u8 state = 0;

    bool zombie() const { return state & fib_state_zombie; }
};

} // namespace

struct fib_zone {
    fib_zone* next = nullptr; // the next shorter prefix
    fib_entry** buckets = nullptr;
    int count = 0; // zombies too
    unsigned bucket_count = 0;
    unsigned hash_mask = 0;
    u8 prefix_len = 0;
    ip_address mask = 0;
};

namespace {

constinit object_cache<fib_entry> fib_entry_cache;
int fib_zombie_count = 0;
int fib_last_default = -1;

// Chains are sorted by the key's bytes read as one word of this processor.
u32 key_order(ip_address key)
{
    return key.raw();
}

u32 fib_zone_hash(ip_address key, const fib_zone& zone)
{
    u32 h = zone.prefix_len ? u32(key) >> (32 - zone.prefix_len) : 0;
    h ^= h >> 20;
    h ^= h >> 10;
    h ^= h >> 5;
    return h & zone.hash_mask;
}

fib_entry** bucket_of(fib_zone& zone, ip_address key)
{
    return &zone.buckets[fib_zone_hash(key, zone)];
}

fib_zone* fib_zone_create(fib_route_table& table, u8 prefix_len)
{
    auto* zone = kmalloc_object<fib_zone>(MEM_KERNEL);
    if (!zone)
        return nullptr;
    zone->bucket_count = prefix_len ? 16 : 1;
    zone->hash_mask = zone->bucket_count - 1;
    zone->buckets =
        static_cast<fib_entry**>(kmalloc_zeroed(zone->bucket_count * sizeof(fib_entry*), MEM_KERNEL));
    if (!zone->buckets) {
        kfree_s(zone, sizeof(fib_zone));
        return nullptr; // NOLINT(clang-analyzer-unix.Malloc): kfree_s gave the zone back
    }
    zone->prefix_len = prefix_len;
    zone->mask = prefix_mask(prefix_len);

    // The zone is complete before it is linked, since lookups walk this list.
    bh_guard soft;
    fib_zone* longer = nullptr;
    // Finds the nearest longer zone to link behind. With zones 32 and 8 present, a new 24 finds 32
    // and goes between them; with no longer zone it becomes the head.
    for (unsigned length = prefix_len + 1; length <= 32 && !longer; length++)
        longer = table.zones[length];
    if (longer) {
        zone->next = longer->next;
        longer->next = zone;
    } else {
        zone->next = table.zone_list;
        table.zone_list = zone;
    }
    table.zones[prefix_len] = zone;
    return zone;
}

void fib_entry_free(fib_entry& entry)
{
    fib_info_release(entry.info);
    fib_entry_cache.free(entry);
}

void unlink_entry(fib_entry** place)
{
    bh_guard soft;
    *place = (*place)->next;
}

// The first place whose entry's key is not below `key`.
fib_entry** first_place(fib_entry** place, ip_address key)
{
    while (*place && key_order((*place)->key) < key_order(key))
        place = &(*place)->next;
    return place;
}

bool request_key(const route_request& request, ip_address& key)
{
    key = request.has_dst ? request.dst : ip_address(0);
    ip_address mask = prefix_mask(request.dst_len);
    return (key & ~u32(mask)) == 0;
}

} // namespace

fib_route_table* fib_table_create(u8 id)
{
    if (!fib_entry_cache.raw() && !fib_entry_cache.create("ip_fib_hash"))
        return nullptr;
    auto* table = kmalloc_object<fib_route_table>(MEM_KERNEL);
    if (table)
        table->id = id;
    return table;
}

// Returns 0 with a client reference in the result, 1 when nothing matches, or the negative code of
// an error route, which ends the search before shorter prefixes are tried.
int fib_table_lookup(fib_route_table& table, const route_key& key, fib_lookup_result& result)
{
    for (fib_zone* zone = table.zone_list; zone; zone = zone->next) {
        ip_address k = key.dst & u32(zone->mask);
        for (fib_entry* entry = *bucket_of(*zone, k); entry; entry = entry->next) {
            if (key_order(entry->key) > key_order(k))
                break;
            if (entry->key != k)
                continue;
            // Zombies are marked too: a lookup that passed one may have cached a shorter prefix's
            // route, and insert must then flush the cache when it revives the prefix.
            entry->state |= fib_state_accessed;
            // A higher scope is a narrower one. A gateway is looked up with at least
            // RT_SCOPE_LINK, so routes of wider scope are passed over.
            if (entry->zombie() || entry->scope < key.scope)
                continue;
            int matched = fib_result_match(entry->type, *entry->info, key, result);
            if (matched == 0) {
                result.type = entry->type;
                result.scope = entry->scope;
                result.prefix_len = zone->prefix_len;
                return 0;
            }
            if (matched < 0)
                return matched;
        }
    }
    return 1;
}

int fib_table_insert(fib_route_table& table, const route_request& request)
{
    if (request.dst_len > 32)
        return -EINVAL;
    fib_zone* zone = table.zones[request.dst_len];
    if (!zone)
        zone = fib_zone_create(table, request.dst_len);
    if (!zone)
        return -ENOBUFS;
    ip_address key;
    if (!request_key(request, key))
        return -EINVAL;

    // The record comes with one tree reference. The new entry takes it over, and each failure
    // below must set `error` so that the guard gives it back.
    result<fib_info*> made = fib_info_create(request);
    if (!made)
        return made.error();
    fib_info* fi = made.get();
    int error = 0;
    scope_exit release([&] {
        if (error)
            fib_info_release(fi);
    });

    fib_entry** place = first_place(bucket_of(*zone, key), key);
    fib_entry* replaced = nullptr;
    bool skip_create_check = false;
    // A zombie is the one entry of its key, so it can be replaced whatever its priority.
    if (*place && (*place)->key == key && (*place)->zombie()) {
        replaced = *place;
    } else {
        while (*place && (*place)->key == key && (*place)->info->priority < fi->priority)
            place = &(*place)->next;
        fib_entry* same = *place;
        if (same && same->key == key && same->info->priority == fi->priority) {
            if (request.request_flags & NLM_F_EXCL)
                return error = -EEXIST;
            if (request.request_flags & NLM_F_REPLACE) {
                replaced = same;
                skip_create_check = true;
            } else {
                // Equal records are shared, so comparing the pointer finds an exact duplicate.
                // NLM_F_APPEND puts the entry behind its equals; otherwise it goes in front.
                fib_entry** last = place;
                for (fib_entry** walk = place;
                     *walk && (*walk)->key == key && (*walk)->info->priority == fi->priority;
                     walk = &(*walk)->next) {
                    fib_entry& other = **walk;
                    if (other.type == request.type && other.scope == request.scope && other.info == fi)
                        return error = -EEXIST;
                    last = &other.next;
                }
                if (request.request_flags & NLM_F_APPEND)
                    place = last;
            }
        }
    }
    // A zombie does not count as an existing route, so replacing it still needs NLM_F_CREATE.
    if (!skip_create_check && !(request.request_flags & NLM_F_CREATE))
        return error = -ENOENT;

    fib_entry* entry = fib_entry_cache.alloc(MEM_KERNEL);
    if (!entry)
        return error = -ENOBUFS;
    entry->key = key;
    entry->type = request.type;
    entry->scope = request.scope;
    entry->info = fi;
    {
        // The entry is filled in before this, and it goes in ahead of the one it replaces, so a
        // replaced route leaves no gap for lookups.
        bh_guard soft;
        entry->next = *place;
        *place = entry;
    }
    zone->count++;

    if (replaced) {
        fib_entry** old = &entry->next;
        while (*old != replaced)
            old = &(*old)->next;
        unlink_entry(old);
        if (replaced->state & fib_state_accessed)
            rt_cache_schedule_flush(-1);
        fib_entry_free(*replaced);
        zone->count--;
    } else {
        rt_cache_schedule_flush(-1);
    }
    return 0;
}

int fib_table_delete(fib_route_table& table, const route_request& request)
{
    if (request.dst_len > 32)
        return -EINVAL;
    ip_address key;
    if (!request_key(request, key))
        return -EINVAL;
    fib_zone* zone = table.zones[request.dst_len];
    if (!zone)
        return -ESRCH;

    fib_entry** place = first_place(bucket_of(*zone, key), key);
    if (!*place || (*place)->key != key)
        return -ESRCH;

    fib_entry** victim = nullptr;
    int of_key = 0;
    for (fib_entry** walk = place; *walk && (*walk)->key == key; walk = &(*walk)->next) {
        fib_entry& entry = **walk;
        if (entry.zombie())
            return -ESRCH;
        // The count goes on after the victim is found, because it decides between zombie and
        // removal.
        of_key++;
        if (victim)
            continue;
        fib_info& fi = *entry.info;
        if ((!request.type || request.type == entry.type) &&
            (request.scope == RT_SCOPE_NOWHERE || request.scope == entry.scope) &&
            (!request.protocol || request.protocol == fi.protocol) && fib_nexthop_match(request, fi) == 0)
            victim = walk;
    }
    if (!victim)
        return -ESRCH;

    fib_entry& entry = **victim;
    bool accessed = entry.state & fib_state_accessed;
    if (of_key == 1) {
        // The assignment also clears the accessed mark, so a later mark means a lookup after the
        // deletion.
        entry.state = fib_state_zombie;
        if (accessed)
            rt_cache_schedule_flush(-1);
        // The flush frees this entry, so it must not be touched afterwards.
        if (++fib_zombie_count > fib_zombie_limit)
            fib_flush_dead();
        return 0;
    }
    unlink_entry(victim);
    if (accessed)
        rt_cache_schedule_flush(-1);
    fib_entry_free(entry);
    zone->count--;
    return 0;
}

int fib_table_flush(fib_route_table& table)
{
    fib_zombie_count = 0;
    int removed = 0;
    for (fib_zone* zone = table.zone_list; zone; zone = zone->next) {
        int from_zone = 0;
        for (unsigned bucket = zone->bucket_count; bucket-- > 0;) {
            fib_entry** place = &zone->buckets[bucket];
            // After an unlink `place` already points at the successor, so it advances just past an
            // entry that stays.
            while (fib_entry* entry = *place) {
                if (entry->zombie() || (entry->info->flags & RTNH_F_DEAD)) {
                    unlink_entry(place);
                    fib_entry_free(*entry);
                    from_zone++;
                } else {
                    place = &entry->next;
                }
            }
        }
        zone->count -= from_zone;
        removed += from_zone;
    }
    return removed;
}

void fib_table_list(fib_route_table& table, proc_text& text)
{
    for (fib_zone* zone = table.zone_list; zone && !text.full(); zone = zone->next)
        for (unsigned bucket = 0; bucket < zone->bucket_count; bucket++)
            for (fib_entry* entry = zone->buckets[bucket]; entry; entry = entry->next)
                fib_route_line(text, entry->type, entry->zombie(), entry->info, entry->key, zone->mask);
}

namespace {

// A default gateway of which nothing is known to be alive, kept for want of a better one.
struct last_resort {
    fib_info* fi = nullptr;
    int order = -1;
};

// False means take this gateway. A reachable one wins at once; one that is merely valid wins
// unless it was chosen last time, so with two stale gateways the choice alternates: after 0 comes
// 1, then 0 again. Otherwise a valid one becomes the last resort, and one of unknown state does so
// only if there is none yet and it comes after the last choice.
bool fib_gateway_dead(fib_info& fi, int order, last_resort& resort)
{
    flags<nud> state = nud::none;
    if (fi.nh.dev)
        if (ref<neighbour> n = neigh_lookup(arp_tbl, &fi.nh.gateway, *fi.nh.dev))
            state = n->nud_state;
    if (state.has(nud::reachable))
        return false;
    if (nud_valid.has_any(state) && order != fib_last_default)
        return false;
    if (nud_valid.has_any(state)) {
        resort = {&fi, order};
        return true;
    }
    if (resort.order < 0 && order > fib_last_default)
        resort = {&fi, order};
    return true;
}

void choose_default(fib_lookup_result& result, fib_info& fi, int order)
{
    // This cannot free the record even when old and new are the same one, as the table entry keeps
    // it on the list, which holds a client reference.
    if (result.fi)
        fib_info_drop(*result.fi);
    ref_acquire(fi);
    result.fi = &fi;
    fib_last_default = order;
}

} // namespace

// Expects a result that holds a record. Candidates are live unicast defaults with a link-scope
// gateway and a priority no worse than the result's, numbered from 0. The first must be the
// result's own record, or the result is left alone.
void fib_table_select_default(fib_route_table& table, const route_key&, fib_lookup_result& result)
{
    fib_zone* zone = table.zones[0];
    if (!zone)
        return;
    int order = -1;
    fib_info* previous = nullptr;
    last_resort resort;
    for (fib_entry* entry = zone->buckets[0]; entry; entry = entry->next) {
        fib_info& fi = *entry->info;
        if (entry->zombie() || entry->scope != result.scope || entry->type != RTN_UNICAST)
            continue;
        if (fi.priority > result.fi->priority)
            break;
        if (!fi.nh.gateway || fi.nh.scope != RT_SCOPE_LINK)
            continue;
        entry->state |= fib_state_accessed;
        if (!previous) {
            if (&fi != result.fi)
                break;
        } else if (!fib_gateway_dead(*previous, order, resort)) {
            choose_default(result, *previous, order);
            return;
        }
        previous = &fi;
        order++;
    }
    // Each gateway is judged one step late, so the last is still open here. With fewer than two
    // candidates there is nothing to choose.
    if (order <= 0 || !previous) {
        fib_last_default = -1;
        return;
    }
    if (!fib_gateway_dead(*previous, order, resort)) {
        choose_default(result, *previous, order);
        return;
    }
    if (resort.order >= 0)
        choose_default(result, *resort.fi, resort.order);
    else
        fib_last_default = -1;
}
