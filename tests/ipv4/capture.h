// The capture that the Ethernet test drivers keep of their cables, as a file of the classic packet-capture
// format, and an independent decoder's verdict on the checksums of its IPv4 packets.
#pragma once

#include <support/scenario.h>

#include <fstream>
#include <sstream>

// Each frame as the driver recorded it.
struct capture_record {
    u32 ticks;
    u32 offset;
    u16 length;
    u8 device;
    u8 to_kernel;
};

// A file of the classic packet-capture format, of Ethernet frames.
class pcap_file {
public:
    explicit pcap_file(const fs::path& file) : out_(file, std::ios::binary | std::ios::trunc)
    {
        put32(0xa1b2c3d4);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(1); // Ethernet
    }

    void add(u64 microseconds, const char* frame, u32 length)
    {
        put32(u32(microseconds / 1000000));
        put32(u32(microseconds % 1000000));
        put32(length);
        put32(length);
        out_.write(frame, length);
    }

private:
    void put32(u32 value) { out_.write(reinterpret_cast<const char*>(&value), 4); }
    void put16(u16 value) { out_.write(reinterpret_cast<const char*>(&value), 2); }

    std::ofstream out_;
};

// Writes the frames that `keep` chooses.
template <typename Keep>
void write_capture(const board::kernel_view& view, const fs::path& file, Keep keep)
{
    u32 count = view.read<u32>("wire_capture_count");
    std::string records =
        view.read_bytes(view.address_of("wire_capture_records"), count * sizeof(capture_record));
    std::string bytes =
        view.read_bytes(view.address_of("wire_capture_bytes"), view.read<u32>("wire_capture_used"));
    pcap_file out(file);
    for (u32 i = 0; i < count; i++) {
        capture_record record;
        std::memcpy(&record, records.data() + i * sizeof record, sizeof record);
        if (keep(record))
            out.add(u64(record.ticks) * 10000, bytes.data() + record.offset, record.length);
    }
}

struct checksum_verdict {
    size_t packets = 0; // with an IPv4 header
    size_t udp_good = 0;
    size_t icmp_good = 0;
    std::vector<std::string> bad; // the decoder's lines for packets with a bad sum
};

// The decoder checks each outer header's sum, and UDP's and ICMP's over whole datagrams.
inline checksum_verdict judge_checksums(const fs::path& capture)
{
    std::istringstream lines(tool_output({"tshark",
                                          "-r",
                                          capture.string(),
                                          "-o",
                                          "ip.check_checksum:TRUE",
                                          "-o",
                                          "udp.check_checksum:TRUE",
                                          "-T",
                                          "fields",
                                          "-E",
                                          "separator=;",
                                          "-E",
                                          "occurrence=f",
                                          "-e",
                                          "frame.number",
                                          "-e",
                                          "ip.checksum.status",
                                          "-e",
                                          "udp.checksum.status",
                                          "-e",
                                          "icmp.checksum.status",
                                          "-Y",
                                          "ip"}));
    checksum_verdict verdict;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ';');)
            fields.push_back(field);
        fields.resize(4);
        verdict.packets++;
        // 1 is good, 0 bad, 2 not checked.
        if (fields[1] != "1" || fields[2] == "0" || fields[3] == "0")
            verdict.bad.push_back(line);
        verdict.udp_good += fields[2] == "1";
        verdict.icmp_good += fields[3] == "1";
    }
    return verdict;
}
