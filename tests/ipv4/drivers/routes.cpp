// Seeded additions and deletions in a forwarding table of its own, each lookup compared with a plain
// longest-prefix search over a list of the routes that should be there.

#include <kavro/core/initcall.h>
#include <kavro/net/ipv4/fib.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

inline constexpr size_t slots = 64;

// Refusing types need no device, and each answers a lookup with an error of its own.
constexpr u8 types[] = {RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW};

struct model_route {
    bool live;
    u32 prefix; // host order
    u8 length;
    u8 type;
};

model_route model[slots];
seeded::congruential sequence{0x1234567};

u32 mask_of(u8 length)
{
    return length ? ~0u << (32 - length) : 0;
}

route_request request_for(const model_route& r, u16 flags)
{
    return {.request_flags = flags,
            .dst_len = r.length,
            .scope = RT_SCOPE_UNIVERSE,
            .type = r.type,
            .has_dst = true,
            .dst = ip_address(r.prefix)};
}

// What the table should answer: the error of the longest live prefix, or 1 for none.
int expected_lookup(u32 address)
{
    int best_length = -1;
    int answer = 1;
    for (const model_route& r : model)
        if (r.live && (address & mask_of(r.length)) == r.prefix && r.length > best_length) {
            best_length = r.length;
            answer = route_types[r.type].error;
        }
    return answer;
}

int table_lookup(fib_route_table& table, u32 address)
{
    route_key key = {.dst = ip_address(address)};
    fib_lookup_result result;
    int answer = fib_table_lookup(table, key, result);
    if (answer == 0 && result.fi)
        fib_info_drop(*result.fi);
    return answer;
}

u32 random_address()
{
    // Few networks, so that prefixes nest and collide.
    return (10u << 24) | (sequence.high(24) & 0x00ff0f0f);
}

void run_route_checks()
{
    fib_route_table* table = fib_table_create(200);
    CHECK(table);
    if (!table)
        return;
    int mismatches = 0;
    for (int round = 0; round < 2000; round++) {
        model_route& r = model[sequence.high(24) % slots];
        if (!r.live) {
            u8 length = 8 + sequence.high(24) % 25;
            model_route fresh = {true, random_address() & mask_of(length), length,
                                 types[sequence.high(24) % 4]};
            bool taken = false;
            for (const model_route& other : model)
                taken |= other.live && other.prefix == fresh.prefix && other.length == fresh.length;
            int inserted = fib_table_insert(*table, request_for(fresh, NLM_F_CREATE | NLM_F_EXCL));
            if (taken) {
                CHECK_EQ(inserted, -EEXIST);
            } else {
                CHECK_EQ(inserted, 0);
                r = fresh;
            }
        } else {
            CHECK_EQ(fib_table_delete(*table, request_for(r, 0)), 0);
            CHECK_EQ(fib_table_delete(*table, request_for(r, 0)), -ESRCH);
            r.live = false;
        }
        for (int probe = 0; probe < 8; probe++) {
            u32 address = random_address();
            if (table_lookup(*table, address) != expected_lookup(address))
                mismatches++;
        }
    }
    CHECK_EQ(mismatches, 0);

    // A destination with bits beyond its prefix is refused.
    model_route stray = {true, (10u << 24) | (1u << 16), 8, RTN_UNREACHABLE};
    CHECK_EQ(fib_table_insert(*table, request_for(stray, NLM_F_CREATE)), -EINVAL);

    // Emptied, the table gives back every entry and keeps no record of them.
    for (model_route& r : model)
        if (r.live) {
            CHECK_EQ(fib_table_delete(*table, request_for(r, 0)), 0);
            r.live = false;
        }
    fib_table_flush(*table);
    CHECK_EQ(fib_table_flush(*table), 0);
    CHECK_EQ(table_lookup(*table, 10u << 24), 1);
    checks_done();
}
INITCALL(run_route_checks);

} // namespace
