// Packet sockets on the loopback device, judged by an independent decoder.
#include <sstream>

#include "net_root.h"

TEST_F(net_root, a_capture_on_lo_that_an_independent_decoder_reads)
{
    // Set before run_guest, which boots the machine.
    command_line += " ether=5,768,0,0,lo";
    run_guest("packet_capture");
    long captured = note_value("frames captured");
    EXPECT_EQ(captured, 48);

    std::string capture =
        (std::filesystem::path(disk_file(drive_slot::hdc)).parent_path() / "lo.pcap").string();
    // run_guest has already powered the guest off, so debugfs copies the capture out of an image
    // no longer in use.
    tool_output({"debugfs", "-R", "dump /tmp/lo.pcap " + capture, disk_file(drive_slot::hdc).string()});
    std::istringstream lines(
        tool_output({"tshark", "-r", capture, "-T", "fields", "-e", "eth.type", "-e", "frame.len"}));
    long frames = 0;
    // Each line begins with the frame's type, whose text "0x88b5" is six characters long; the
    // frame length follows it.
    for (std::string line; std::getline(lines, line); frames++)
        EXPECT_EQ(line.substr(0, 6), "0x88b5") << line;
    EXPECT_EQ(frames, captured);

    // Every membership was applied once and withdrawn once.
    size_t entered = 0, left = 0;
    for (size_t at = 0; (at = log().find("device lo entered promiscuous mode", at)) != std::string::npos;
         at++)
        entered++;
    for (size_t at = 0; (at = log().find("device lo left promiscuous mode", at)) != std::string::npos; at++)
        left++;
    EXPECT_EQ(entered, left);
    // Equal counts alone would also hold if neither message had been logged.
    EXPECT_EQ(entered, 3u);
}
