// The IPv4 counters, and the /proc/net texts snmp, netstat and sockstat that show them.
//
// Each counter is read as the sum of its two copies; a text may mix values taken a moment apart.
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/proc/proc_entry.h>

snmp_record<ip_counters> ip_statistics;
snmp_record<icmp_counters> icmp_statistics;
snmp_record<tcp_counters> tcp_statistics;
snmp_record<udp_counters> udp_statistics;
snmp_record<tcp_ext_counters> tcp_ext_statistics;

namespace {

// Every record is a row of 32-bit words.
template <typename Counters>
u32 snmp_counter_sum(const snmp_record<Counters>& record, size_t index)
{
    static_assert(sizeof(Counters) % sizeof(u32) == 0);
    auto word = [&](const Counters& copy) { return reinterpret_cast<const u32*>(&copy)[index]; };
    return word(record.copies[0]) + word(record.copies[1]);
}

template <typename Counters>
void print_counters(proc_text& text, const snmp_record<Counters>& record)
{
    for (size_t index = 0; index < sizeof(Counters) / sizeof(u32); index++)
        text.print(" %u", snmp_counter_sum(record, index));
}

void snmp_get_info(proc_text& text)
{
    text.print("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
               "InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs "
               "ReasmFails FragOKs FragFails FragCreates\nIp: %d %d",
               inet_conf_global.forward ? 1 : 2, ip_default_ttl);
    print_counters(text, ip_statistics);
    text.put(
        "\nIcmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
        "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
        "OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps "
        "OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps\nIcmp:");
    print_counters(text, icmp_statistics);
    text.put("\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
             "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts\nTcp:");
    print_counters(text, tcp_statistics);
    text.put("\nUdp: InDatagrams NoPorts InErrors OutDatagrams\nUdp:");
    print_counters(text, udp_statistics);
    text.put("\n");
}

void netstat_get_info(proc_text& text)
{
    text.put("TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned "
             "OfoPruned OutOfWindowIcmps LockDroppedIcmps TW TWRecycled TWKilled PAWSPassive PAWSActive "
             "PAWSEstab DelayedACKs DelayedACKLocked DelayedACKLost ListenOverflows ListenDrops TCPPrequeued "
             "TCPDirectCopyFromBacklog TCPDirectCopyFromPrequeue TCPPrequeueDropped TCPHPHits "
             "TCPHPHitsToUser\nTcpExt:");
    print_counters(text, tcp_ext_statistics);
    text.put("\n");
}

// Socks of a transport in its lookup tables, over every processor (there is one).
int transport_inuse_count(const transport_ops& ops)
{
    return ops.inuse;
}

void sockstat_get_info(proc_text& text)
{
    sock_get_usage_info(text);
    text.print("TCP: inuse %d orphan %d tw %d\n", transport_inuse_count(tcp_transport_ops), tcp_orphan_count,
               tcp_tw_count);
    text.print("UDP: inuse %d\n", transport_inuse_count(udp_transport_ops));
    text.print("RAW: inuse %d\n", transport_inuse_count(raw_transport_ops));
}

} // namespace

void ipv4_statistics_proc_init()
{
    create_proc_info_entry("snmp", 0, proc_net, proc_info<snmp_get_info>);
    create_proc_info_entry("netstat", 0, proc_net, proc_info<netstat_get_info>);
    create_proc_info_entry("sockstat", 0, proc_net, proc_info<sockstat_get_info>);
}
