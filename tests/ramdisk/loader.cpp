// The boot-time loader: images on the floppy, plain and compressed, become the root in RAM disk 0; damaged
// ones end with an error and leave the root where it was.
#include <support/scenario.h>

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace {

class loader : public scenario {
public:
    loader()
    {
        hardware.ram_megabytes = 16;
        command_line = "root=/dev/fd0 load_ramdisk=1 prompt_ramdisk=0";
    }

    std::string root_image(const std::string& init_program, u32 block_size = 1024)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 2 * KB;
        root.block_size = block_size;
        root.add_file("/marker", "loaded from the floppy.\n");
        // Random bytes do not compress, so gzip stores them as they are.
        std::string noise(96 * KB, '\0');
        for (char& byte : noise)
            byte = char(random()());
        root.add_file("/noise", noise);
        root.add_program("/sbin/init", guest_program("ramdisk", init_program));
        fs::path image = folder() / "root.img";
        root.make(image);
        return read_file(image);
    }

    // "stored" makes a member of stored blocks only, with the name and comment fields, which the tool
    // never writes on its own.
    std::string gzip(const std::string& data, const std::string& level)
    {
        if (level == "stored")
            return stored_member(data);
        if (level == "old_magic") {
            std::string member = tool_output({"gzip", "-c", "-n", "-9"}, data);
            member[1] = '\x9e';
            return member;
        }
        return tool_output({"gzip", "-c", "-n", level}, data);
    }

    static std::string stored_member(const std::string& data)
    {
        std::string member = {'\x1f', '\x8b', 8, 0x18, 0, 0, 0, 0, 0, 3};
        member += "root.img";
        member += '\0';
        member += "a comment";
        member += '\0';
        for (size_t at = 0; at < data.size() || at == 0; at += 65535) {
            size_t length = std::min<size_t>(65535, data.size() - at);
            bool last = at + length >= data.size();
            member += char(last);
            for (u32 half : {u32(length), u32(~length & 0xffff)}) {
                member += char(half & 0xff);
                member += char(half >> 8 & 0xff);
            }
            member.append(data, at, length);
        }
        u32 crc = 0xffffffff;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int bit = 0; bit < 8; bit++)
                crc = crc & 1 ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
        }
        for (u32 word : {crc ^ 0xffffffff, u32(data.size())}) {
            for (int i = 0; i < 4; i++)
                member += char(word >> (8 * i) & 0xff);
        }
        return member;
    }

    // The floppy is the first hard disk, seen through the test drive; the image sits at its start, and the
    // disk ends at the next whole cylinder.
    static constexpr size_t cylinder = 16 * KB;

    void boot_with_floppy(std::string image)
    {
        image.resize((image.size() + cylinder - 1) / cylinder * cylinder, '\0');
        fs::path disk = folder() / "floppy.img";
        write_file(disk, image);
        use_disk(drive_slot::hda, disk);
        boot(driver_image("ramdisk", "floppy"));
    }
};

// The RAM disk must hold the image byte for byte; the guest copies it to the card for the comparison.
void expect_same_bytes(const std::string& disk, const std::string& image)
{
    ASSERT_GE(disk.size(), image.size());
    size_t first_difference = std::mismatch(image.begin(), image.end(), disk.begin()).first - image.begin();
    EXPECT_EQ(first_difference, image.size());
}

TEST_F(loader, boots_from_a_plain_image)
{
    boot_with_floppy(root_image("rooted"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: ext2 filesystem found at block 0"));
    EXPECT_TRUE(log().contains("RAMDISK: Loading 2048 blocks [1 disk] into ram disk... "));
    EXPECT_TRUE(log().contains("\bdone.\n"));
}

class compressed_loader : public loader, public ::testing::WithParamInterface<const char*> {};

TEST_P(compressed_loader, boots_from_a_gzip_image_that_decodes_exactly)
{
    std::string image = root_image("dump");
    use_blank_disk(drive_slot::hdc, 4);
    boot_with_floppy(gzip(image, GetParam()));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: Compressed image found at block 0"));
    expect_same_bytes(read_file(disk_file(drive_slot::hdc)), image);
}

INSTANTIATE_TEST_SUITE_P(levels, compressed_loader, ::testing::Values("-1", "-9", "stored", "old_magic"),
                         [](const auto& info) {
                             return std::string(info.param[0] == '-' ? info.param + 1 : info.param);
                         });

} // namespace

namespace {

// An image that the loader refuses, and what it says about it.
struct refused_image {
    const char* name;
    const char* options;
    std::function<std::string(const std::string& gzipped, const std::string& plain)> damage;
    std::vector<const char*> messages; // any one of them
};

void PrintTo(const refused_image& refused, std::ostream* out)
{
    *out << refused.name;
}

class refused_loader : public loader, public ::testing::WithParamInterface<refused_image> {};

TEST_P(refused_loader, ends_with_an_error_and_leaves_the_root_alone)
{
    const refused_image& refused = GetParam();
    std::string plain = root_image("rooted");
    std::string gzipped = gzip(plain, "-9");
    command_line += refused.options;
    boot_with_floppy(refused.damage(gzipped, plain));
    EXPECT_EQ(run_to_end(120s), ending::panic) << report();
    bool said = std::any_of(refused.messages.begin(), refused.messages.end(),
                            [&](const char* text) { return log().contains(text); });
    EXPECT_TRUE(said) << log();
    EXPECT_FALSE(log().contains("VFS: Mounted root"));
    EXPECT_TRUE(log().contains("Unable to mount root fs on 02:00")) << log();
}

std::string flip_bit(std::string data, size_t at)
{
    data[at] ^= 0x10;
    return data;
}

// Not every flipped bit spoils a stream: one in a code that is never used leaves the same output. The host's
// decoder judges, from the given place backwards.
bool host_gzip_refuses(const std::string& data)
{
    char path[] = "/tmp/kavro-flipped-XXXXXX";
    int fd = mkstemp(path);
    bool written = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size());
    if (fd >= 0)
        close(fd);
    bool refused = written && std::system(("gzip -tq " + std::string(path) + " 2>/dev/null").c_str()) != 0;
    unlink(path);
    return refused;
}

std::string flip_spoiling_bit(const std::string& data, size_t from)
{
    for (size_t at = from; at > 10; at--) {
        std::string damaged = flip_bit(data, at);
        if (host_gzip_refuses(damaged))
            return damaged;
    }
    return data;
}

const refused_image refused_images[] = {
    // Where the disk ends with the data, the decoder runs out of input.
    {"truncated",
     "",
     [](const std::string& gzipped, const std::string&) {
         return gzipped.substr(0, gzipped.size() / 2 / loader::cylinder * loader::cylinder);
     },
     {"unexpected end of compressed data"}},
    // Otherwise zeros follow, which make a wrong trailer.
    {"trailer_cut",
     "",
     [](const std::string& gzipped, const std::string&) { return gzipped.substr(0, gzipped.size() - 6); },
     {"crc error", "length error"}},
    {"oversized",
     " ramdisk_size=1024",
     [](const std::string& gzipped, const std::string&) { return gzipped; },
     {"incomplete write (image too big?)"}},
    {"bit_flipped_early",
     "",
     [](const std::string& gzipped, const std::string&) { return flip_bit(gzipped, 40); },
     {"invalid compressed format", "crc error", "length error"}},
    {"bit_flipped_late",
     "",
     [](const std::string& gzipped, const std::string&) {
         return flip_spoiling_bit(gzipped, gzipped.size() - 200);
     },
     // A flip that turns the last block into another kind can leave the decoder reading on into the rest of
     // the floppy, until the ram disk is full.
     {"invalid compressed format", "crc error", "length error", "incomplete write (image too big?)"}},
    {"crc_wrong",
     "",
     [](const std::string& gzipped, const std::string&) { return flip_bit(gzipped, gzipped.size() - 8); },
     {"crc error"}},
    {"length_wrong",
     "",
     [](const std::string& gzipped, const std::string&) { return flip_bit(gzipped, gzipped.size() - 4); },
     {"length error"}},
    // The first block's NLEN, which must be the complement of its LEN.
    {"stored_length_unmatched",
     "",
     [](const std::string&, const std::string& plain) { return flip_bit(loader::stored_member(plain), 32); },
     {"invalid compressed format (err=1)"}},
    {"multi_part",
     "",
     [](std::string gzipped, const std::string&) { return gzipped[3] |= 0x02, gzipped; },
     {"Multi part input"}},
};

INSTANTIATE_TEST_SUITE_P(damage, refused_loader, ::testing::ValuesIn(refused_images),
                         [](const auto& info) { return std::string(info.param.name); });

// The root mount then takes the volume on the floppy itself.
TEST_F(loader, leaves_a_plain_image_too_big_for_the_unit_on_the_floppy)
{
    command_line += " ramdisk_size=1024";
    boot_with_floppy(root_image("rooted"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: image too big! (2048/1024 blocks)"));
    EXPECT_FALSE(log().contains("RAMDISK: Loading"));
}

// The test drive holds a set of floppies on its disk, and takes the next at each open.
TEST_F(loader, loads_an_image_that_spans_two_floppies)
{
    command_line += " floppy_size=1440";
    std::string image = root_image("dump");
    use_blank_disk(drive_slot::hdc, 4);
    std::string floppies = image;
    floppies.resize(2 * 1440 * KB, '\0');
    boot_with_floppy(floppies);
    ASSERT_TRUE(run_until_log("Please insert disk #2 and press ENTER\n", 60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: Loading 2048 blocks [2 disks] into ram disk... "));
    EXPECT_TRUE(log().contains("|\b/\b-\b\\\b|\b"));
    EXPECT_TRUE(log().contains("done disk #1.\n"));
    type("\n");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("Loading disk #2... "));
    expect_same_bytes(read_file(disk_file(drive_slot::hdc)), image);
}

// A copy that fails part of the way leaves the root on the floppy, which still mounts.
TEST_F(loader, leaves_the_root_alone_when_the_floppy_fails_to_read)
{
    boot_with_floppy(root_image("rooted"));
    drive(drive_slot::hda)
        .faults.push_back(
            {.what = drive_fault::kind::bad_read, .sector = 3000, .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: I/O error after 1500 blocks"));
    EXPECT_FALSE(log().contains("\bdone.\n"));
}

// 4 keeps none of the bits that enable loading, and 3000 is no block size.
TEST_F(loader, takes_only_sound_option_values)
{
    command_line = "root=/dev/fd0 load_ramdisk=4 ramdisk_blocksize=3000";
    boot_with_floppy(root_image("rooted"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: wrong blocksize 3000, reverting to defaults"));
    EXPECT_TRUE(log().contains("RAMDISK driver initialized: 16 RAM disks of 4096K size 1024 blocksize"));
    EXPECT_FALSE(log().contains("filesystem found"));
}

TEST_F(loader, counts_an_ext2_image_in_its_own_blocks)
{
    command_line += " ramdisk_blocksize=4096";
    boot_with_floppy(root_image("rooted", 4096));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("RAMDISK: Loading 2048 blocks [1 disk] into ram disk... "));
    EXPECT_TRUE(log().contains("RAMDISK driver initialized: 16 RAM disks of 4096K size 4096 blocksize"));
}

} // namespace

namespace {

// Deflate streams made by hand, for the code sets that the tool never writes.
class bit_writer {
public:
    // Header fields go in from their lowest bit.
    void put(u32 value, unsigned count)
    {
        for (unsigned i = 0; i < count; i++)
            put_bit(value >> i & 1);
    }

    // Huffman codes go in from their highest bit.
    void put_code(u32 code, unsigned length)
    {
        for (unsigned i = length; i-- > 0;)
            put_bit(code >> i & 1);
    }

    std::string finish() { return bytes_; }

private:
    void put_bit(u32 bit)
    {
        if (used_ % 8 == 0)
            bytes_ += '\0';
        bytes_.back() = char(bytes_.back() | bit << (used_ % 8));
        used_++;
    }

    std::string bytes_;
    size_t used_ = 0;
};

// A dynamic block of literals only. Literals 0 to 253 have 8-bit codes; 254, 255, the end code and the
// length code 257 have 9-bit ones. The code-length code gives 0, 8 and 9 two bits, and 1 and 16 three.
struct literal_block {
    bool one_distance_code = false;    // of one bit; else there is none
    bool repeat_first = false;         // begin the code lengths with a repeat
    bool use_missing_distance = false; // a back-reference where no distance can be coded
};

void put_literal(bit_writer& bits, unsigned symbol)
{
    if (symbol < 254)
        bits.put_code(symbol, 8);
    else
        bits.put_code(508 + (symbol - 254), 9);
}

void put_length(bit_writer& bits, unsigned length)
{
    switch (length) {
    case 0:
        return bits.put_code(0b00, 2);
    case 8:
        return bits.put_code(0b01, 2);
    case 9:
        return bits.put_code(0b10, 2);
    case 1:
        return bits.put_code(0b110, 3);
    default:
        return bits.put_code(0b111, 3); // 16, a repeat
    }
}

std::string literal_stream(const std::string& data, const literal_block& block)
{
    bit_writer bits;
    bits.put(1, 1); // the last block
    bits.put(2, 2); // dynamic codes
    bits.put(258 - 257, 5);
    bits.put(0, 5); // one distance length
    bits.put(19 - 4, 4);
    const u8 order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (u8 symbol : order)
        bits.put(symbol == 0 || symbol == 8 || symbol == 9 ? 2 : symbol == 1 || symbol == 16 ? 3 : 0, 3);
    if (block.repeat_first) {
        put_length(bits, 16);
        bits.put(0, 2);
    }
    for (unsigned symbol = 0; symbol < 258; symbol++)
        put_length(bits, symbol < 254 ? 8 : 9);
    put_length(bits, block.one_distance_code ? 1 : 0);
    for (unsigned char byte : data)
        put_literal(bits, byte);
    if (block.use_missing_distance) {
        put_literal(bits, 257);
        bits.put(1, 1); // the code that the set does not have
    }
    put_literal(bits, 256);
    return bits.finish();
}

u32 crc32_of(const std::string& data)
{
    u32 crc = 0xffffffff;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 1 ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xffffffff;
}

std::string gzip_member(const std::string& deflated, const std::string& data)
{
    std::string member = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    member += deflated;
    for (u32 word : {crc32_of(data), u32(data.size())}) {
        for (int i = 0; i < 4; i++)
            member += char(word >> (8 * i) & 0xff);
    }
    return member;
}

class handmade_loader : public loader, public ::testing::WithParamInterface<bool> {};

TEST_P(handmade_loader, takes_the_incomplete_distance_codes_that_a_stream_may_have)
{
    std::string image = root_image("dump");
    use_blank_disk(drive_slot::hdc, 4);
    boot_with_floppy(gzip_member(literal_stream(image, {.one_distance_code = GetParam()}), image));
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    expect_same_bytes(read_file(disk_file(drive_slot::hdc)), image);
}

INSTANTIATE_TEST_SUITE_P(distance_codes, handmade_loader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "one_of_one_bit" : "none"; });

const refused_image refused_streams[] = {
    {"repeat_comes_first",
     "",
     [](const std::string&, const std::string& plain) {
         return gzip_member(literal_stream(plain, {.repeat_first = true}), plain);
     },
     {"invalid compressed format (err=1)"}},
    {"missing_distance_code_used",
     "",
     [](const std::string&, const std::string& plain) {
         return gzip_member(literal_stream(plain, {.use_missing_distance = true}), plain);
     },
     {"invalid compressed format (err=1)"}},
    {"distance_before_the_start",
     "",
     [](const std::string&, const std::string& plain) {
         bit_writer bits;
         bits.put(1, 1);
         bits.put(1, 2);              // fixed codes
         bits.put_code(0b0000001, 7); // length 3
         bits.put_code(0, 5);         // distance 1, with nothing written yet
         bits.put_code(0, 7);         // the end
         return gzip_member(bits.finish(), plain);
     },
     {"invalid compressed format (err=1)"}},
};

INSTANTIATE_TEST_SUITE_P(handmade, refused_loader, ::testing::ValuesIn(refused_streams),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Images of the other kinds that the loader knows: they are copied, and the root then fails to mount.
struct foreign_image {
    const char* name;
    std::function<std::string()> make;
    std::vector<const char*> messages; // all of them
};

void PrintTo(const foreign_image& foreign, std::ostream* out)
{
    *out << foreign.name;
}

std::string romfs_image(u32 size)
{
    std::string image(4096, '\0');
    image.replace(0, 8, "-rom1fs-");
    for (int i = 0; i < 4; i++)
        image[8 + i] = char(size >> (24 - 8 * i));
    return image;
}

// A Minix super block in the second block: zones at offset 2, their size's shift at 10, magic at 16.
std::string minix_image(u16 zones, u16 shift)
{
    std::string image(4096, '\0');
    auto put16 = [&](size_t at, u16 value) {
        image[1024 + at] = char(value);
        image[1024 + at + 1] = char(value >> 8);
    };
    put16(2, zones);
    put16(10, shift);
    put16(16, 0x138f);
    return image;
}

class foreign_loader : public loader, public ::testing::WithParamInterface<foreign_image> {};

TEST_P(foreign_loader, copies_or_refuses_it_and_stops_at_the_mount)
{
    boot_with_floppy(GetParam().make());
    EXPECT_EQ(run_to_end(60s), ending::panic) << report();
    for (const char* text : GetParam().messages)
        EXPECT_TRUE(log().contains(text)) << text << "\n" << log();
}

const foreign_image foreign_images[] = {
    {"romfs",
     [] { return romfs_image(1025); },
     {"RAMDISK: romfs filesystem found at block 0", "Loading 2 blocks [1 disk]",
      "Unable to mount root fs on 01:00"}},
    {"minix",
     [] { return minix_image(3, 1); },
     {"RAMDISK: Minix filesystem found at block 0", "Loading 6 blocks [1 disk]",
      "Unable to mount root fs on 01:00"}},
    // A size that would wrap to a small one.
    {"minix_absurd",
     [] { return minix_image(0xffff, 40); },
     {"RAMDISK: Minix filesystem found at block 0", "image too big!", "Unable to mount root fs on 02:00"}},
    {"romfs_huge",
     [] { return romfs_image(0xffffffff); },
     {"RAMDISK: image too big! (4194304/4096 blocks)", "Unable to mount root fs on 02:00"}},
    {"nothing",
     [] { return std::string(4096, '\x42'); },
     {"RAMDISK: Couldn't find valid RAM disk image starting at 0.", "Unable to mount root fs on 02:00"}},
};

INSTANTIATE_TEST_SUITE_P(kinds, foreign_loader, ::testing::ValuesIn(foreign_images),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
