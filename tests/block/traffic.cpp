// Heavy traffic on the card in each transfer mode: the card's image must equal the model, and the drive's
// log must show large merged requests, and reads served ahead of writes queued before them.
#include "traffic_model.h"

#include <support/scenario.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace traffic;

struct mode_case {
    const char* name;
    bool lba;
    int multcount;
    int io_32bit;
};

class block_traffic : public scenario, public ::testing::WithParamInterface<mode_case> {};

// The generation that each block holds at the end, as the driver wrote them.
std::vector<unsigned> model_generations()
{
    std::vector<unsigned> generations(20000);
    for (unsigned round = 0; round < rounds; round++)
        for (unsigned writer = 0; writer < writers; writer++)
            for (unsigned index = 0; index < blocks_per_round; index++)
                generations[scattered_block(writer, round, index)] = round + 1;
    for (unsigned i = 0; i < run_blocks; i++)
        generations[run_start + i] = run_generation;
    for (unsigned i = 0; i < overtake_writes; i++)
        generations[overtake_block(i)] = overtake_generation;
    return generations;
}

std::vector<char> read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_P(block_traffic, image_equals_the_model)
{
    const mode_case& mode = GetParam();
    hardware.ram_megabytes = 64;
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "traffic"),
         "traffic=" + std::to_string(mode.multcount) + "," + std::to_string(mode.io_32bit));
    if (!mode.lba)
        drive(drive_slot::hdc).disable_lba();
    // Wake-ups of the driver's threads are slow to take effect while the processor idles, so the run
    // takes longer in simulated time than the disk needs.
    ASSERT_TRUE(run_until_checks_done(1500s)) << report();
    ASSERT_EQ(checks().done(), 0) << report();

    std::vector<char> image = read_file(disk_file(drive_slot::hdc));
    std::vector<unsigned> generations = model_generations();
    unsigned wrong = 0;
    for (unsigned block = 0; block < generations.size(); block++) {
        for (unsigned i = 0; i < block_bytes / 4; i++) {
            u32 word;
            std::memcpy(&word, &image[size_t(block) * block_bytes + 4 * i], 4);
            u32 wanted = generations[block] ? word_of(block, generations[block], i) : 0;
            if (word != wanted) {
                wrong++;
                break;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);

    const std::vector<ata_command>& log = drive(drive_slot::hdc).log;
    u16 read_code = mode.multcount ? ata::read_multiple : ata::read_sectors;
    u16 write_code = mode.multcount ? ata::write_multiple : ata::write_sectors;
    u32 largest_write = 0;
    size_t first_overtaking_read = log.size(), last_overtaken_write = 0, overtaken_writes = 0;
    // The driver sets the mode after the partition table was read.
    size_t mode_set = 0;
    for (size_t at = 0; at < log.size(); at++)
        if (log[at].code == ata::set_multiple && log[at].count)
            mode_set = at;
    for (size_t at = mode_set; at < log.size(); at++) {
        const ata_command& command = log[at];
        if (!command.reads() && !command.writes())
            continue;
        EXPECT_EQ(command.lba, mode.lba) << at;
        EXPECT_EQ(command.code, command.reads() ? read_code : write_code) << at;
        u32 block = command.sector / 2;
        bool in_overtake_range = block >= overtake_start && block < overtake_block(overtake_writes);
        if (command.writes()) {
            largest_write = std::max(largest_write, command.count);
            if (in_overtake_range) {
                last_overtaken_write = at;
                overtaken_writes++;
            }
        } else if (in_overtake_range && first_overtaking_read == log.size()) {
            first_overtaking_read = at;
        }
    }
    // The run of adjacent blocks went out in requests as large as a request may be.
    EXPECT_EQ(largest_write, 128u);
    // The reads came after all the writes and went before some of them, and every write was made.
    EXPECT_LT(first_overtaking_read, last_overtaken_write);
    EXPECT_EQ(overtaken_writes, overtake_writes);
}

const mode_case modes[] = {
    {"lba_single_16", true, 0, 0},    {"lba_multiple_16", true, 8, 0},  {"lba_single_32", true, 0, 1},
    {"lba_multiple_32", true, 16, 1}, {"chs_single_16", false, 0, 0},   {"chs_multiple_16", false, 4, 0},
    {"chs_single_32", false, 0, 1},   {"chs_multiple_32", false, 8, 1},
};

INSTANTIATE_TEST_SUITE_P(modes, block_traffic, ::testing::ValuesIn(modes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
