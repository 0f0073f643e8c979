// The secure-hash core that stirs the entropy pools, padded into a whole hash, against sha1sum.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

// Folds one 64-byte block into `chaining`, which is both input and result, so the blocks of a
// message must be passed in order.
void sha1_transform(unsigned chaining[5], const unsigned block[16]);

namespace {

std::string hex(const unsigned (&digest)[5])
{
    std::string text;
    char word[9];
    for (unsigned value : digest) {
        std::snprintf(word, sizeof word, "%08x", value);
        text += word;
    }
    return text;
}

// The message, padded with a one bit, zeros and its length in bits, as big-endian words.
std::string sha1_of(const std::string& message)
{
    std::string padded = message + '\x80';
    // Leaves 8 bytes of the last block for the length. A 55-byte message becomes 56 with the
    // marker and needs no zeros; one of 56 becomes 57 and is filled to 120, so it takes a second
    // block.
    while (padded.size() % 64 != 56)
        padded += '\0';
    unsigned long long bits = message.size() * 8ull;
    for (int shift = 56; shift >= 0; shift -= 8)
        padded += static_cast<char>(bits >> shift);

    unsigned digest[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (size_t at = 0; at < padded.size(); at += 64) {
        unsigned block[16];
        for (int i = 0; i < 16; i++) {
            // Through unsigned char, as a byte above 0x7f in a signed char would spread its sign
            // into the higher bits.
            const auto* b = reinterpret_cast<const unsigned char*>(padded.data() + at + 4 * i);
            block[i] = unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3];
        }
        sha1_transform(digest, block);
    }
    return hex(digest);
}

std::string sha1sum_of(const std::string& message)
{
    char name[] = "/tmp/kavro-sha1-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sha1sum opens it.
    std::ofstream(name, std::ios::binary) << message;
    std::string command = std::string("sha1sum ") + name;
    FILE* tool = popen(command.c_str(), "r");
    char line[128] = {};
    EXPECT_NE(std::fgets(line, sizeof line, tool), nullptr);
    pclose(tool);
    std::remove(name);
    return std::string(line).substr(0, 40);
}

TEST(secure_hash, agrees_with_sha1sum)
{
    std::mt19937 random(1); // NOLINT(bugprone-random-generator-seed): the same messages every run
    // The lengths sit on the padding's edges: 55 and 119 just fill one and two blocks, 56 and 64
    // spill into another.
    std::vector<std::string> messages = {
        "", "abc", std::string(55, 'a'), std::string(56, 'b'), std::string(64, 'c'), std::string(119, 'd')};
    std::string noise;
    for (int i = 0; i < 5000; i++)
        noise += static_cast<char>(random());
    messages.push_back(noise);
    for (const std::string& message : messages)
        EXPECT_EQ(sha1_of(message), sha1sum_of(message)) << "for " << message.size() << " bytes";
}

} // namespace
