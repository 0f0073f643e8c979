// The character-set tables and the date fields, in the kernel; and the code page 437 table that the
// kernel holds, against the one that iconv knows.
#include "fat_tools.h"

namespace {

class tables : public fat_scenario {};

TEST_F(tables, convert_names_and_dates)
{
    boot(driver_image("fat", "tables"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_GT(checks().passed(), 25u);
    for (const char* message :
         {"register_cvf_format: version 1 already registered", "register_cvf_format: too many formats",
          "cannot autoload CVF modules: kmod support is not compiled into kernel",
          "CVF format fourth unknown (module not loaded?)",
          "<0>FAT FS/CVF: This is a bug in cvf_version_use_count",
          "dec_cvf_format_use_count_by_version: version 7 not found ???",
          "CVF format third (version id 3) successfully unregistered.",
          "unregister_cvf_format: format 1 is not registered"})
        EXPECT_TRUE(log().contains(message)) << message;

    std::string all_bytes;
    for (int byte = 1; byte < 256; byte++)
        all_bytes += static_cast<char>(byte);
    std::string published = tool_output({"iconv", "-f", "CP437", "-t", "UTF-16LE"}, all_bytes);
    ASSERT_EQ(published.size(), 255u * 2);
    // The table record: name, the pages back from Unicode, then the characters of the 256 bytes.
    u32 record = view().address_of("nls_cp437");
    u32 to_unicode = view().read<u32>(record + 8);
    u32 pages = view().read<u32>(record + 4);
    for (int byte = 1; byte < 256; byte++) {
        u16 want = static_cast<u16>(static_cast<u8>(published[2 * (byte - 1)]) |
                                    static_cast<u8>(published[2 * (byte - 1) + 1]) << 8);
        EXPECT_EQ(view().read<u16>(to_unicode + 2 * byte), want) << "byte " << byte;
        u32 page = view().read<u32>(pages + 4 * (want >> 8));
        ASSERT_NE(page, 0u) << "character " << want;
        EXPECT_EQ(view().read<u8>(page + (want & 0xff)), byte) << "character " << want;
    }
}

} // namespace
