// Looks at the keyed hashes from inside, once the entropy pools exist.
#include <asm/time.h>
#include <kavro/abi/time.h>
#include <kavro/chardev/random.h>
#include <kavro/core/initcall.h>
#include <support/check.h>

namespace {

constexpr u32 source = 0x0a000001, destination = 0x0a000002;

long microseconds_between(const timeval& from, const timeval& to)
{
    return (to.tv_sec - from.tv_sec) * 1'000'000 + (to.tv_usec - from.tv_usec);
}

void wait_microseconds(long span)
{
    timeval start, now;
    do_gettimeofday(start);
    do
        do_gettimeofday(now);
    while (microseconds_between(start, now) < span);
}

void check_keyed_hashes()
{
    // One identity: the numbers run with a 1 MHz clock. The first call draws the secret.
    secure_tcp_sequence_number(source, destination, 1024, 80);
    u32 first = secure_tcp_sequence_number(source, destination, 1024, 80);
    wait_microseconds(1000);
    u32 second = secure_tcp_sequence_number(source, destination, 1024, 80);
    CHECK_GE(second - first, 1000u);
    CHECK_LE(second - first, 1100u);

    // Another port: an unrelated offset below 2^24, the same clock above it.
    u32 other = secure_tcp_sequence_number(source, destination, 1024, 81);
    CHECK_NE((other ^ second) & 0xffffff, 0u);
    u32 high_apart = ((other >> 24) - (second >> 24)) & 0xff;
    CHECK(high_apart <= 1 || high_apart == 0xff);

    // Identification values are fixed per destination within a period, and differ between them.
    u32 ident = secure_ip_ident(destination);
    CHECK_EQ(secure_ip_ident(destination), ident);
    CHECK_NE(secure_ip_ident(source), ident);

    // The reduced MD4 leaves its chaining words alone and answers to every input word.
    u32 chaining[4] = {1, 2, 3, 4};
    u32 in[8] = {};
    u32 base = half_md4_transform(chaining, in);
    CHECK_EQ(chaining[1], 2u);
    for (int word = 0; word < 8; word++) {
        in[word] = 1;
        CHECK_NE(half_md4_transform(chaining, in), base);
        in[word] = 0;
    }
    checks_done(0);
}

INITCALL(check_keyed_hashes);

} // namespace
