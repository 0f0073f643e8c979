// The counters of /proc/net/snmp and /proc/net/netstat, under the names that those texts give them.
//
//     ip_statistics->InReceives++;
#pragma once

#include <kavro/core/softirq.h>

// Soft interrupts and processes count in separate copies, so neither needs a guard.
template <typename Counters>
struct snmp_record {
    Counters copies[2] = {};

    Counters* operator->() { return &copies[bh_disable_count == 0]; }
};

struct ip_counters {
    u32 InReceives, InHdrErrors, InAddrErrors, ForwDatagrams, InUnknownProtos, InDiscards, InDelivers;
    u32 OutRequests, OutDiscards, OutNoRoutes;
    u32 ReasmTimeout, ReasmReqds, ReasmOKs, ReasmFails, FragOKs, FragFails, FragCreates;
};

struct icmp_counters {
    u32 InMsgs, InErrors, InDestUnreachs, InTimeExcds, InParmProbs, InSrcQuenchs, InRedirects;
    u32 InEchos, InEchoReps, InTimestamps, InTimestampReps, InAddrMasks, InAddrMaskReps;
    u32 OutMsgs, OutErrors, OutDestUnreachs, OutTimeExcds, OutParmProbs, OutSrcQuenchs, OutRedirects;
    u32 OutEchos, OutEchoReps, OutTimestamps, OutTimestampReps, OutAddrMasks, OutAddrMaskReps;
};

struct tcp_counters {
    u32 RtoAlgorithm, RtoMin, RtoMax, MaxConn, ActiveOpens, PassiveOpens, AttemptFails, EstabResets;
    u32 CurrEstab, InSegs, OutSegs, RetransSegs, InErrs, OutRsts;
};

struct udp_counters {
    u32 InDatagrams, NoPorts, InErrors, OutDatagrams;
};

struct tcp_ext_counters {
    u32 SyncookiesSent, SyncookiesRecv, SyncookiesFailed, EmbryonicRsts, PruneCalled, RcvPruned, OfoPruned;
    u32 OutOfWindowIcmps, LockDroppedIcmps, TW, TWRecycled, TWKilled, PAWSPassive, PAWSActive, PAWSEstab;
    u32 DelayedACKs, DelayedACKLocked, DelayedACKLost, ListenOverflows, ListenDrops;
    u32 TCPPrequeued, TCPDirectCopyFromBacklog, TCPDirectCopyFromPrequeue, TCPPrequeueDropped;
    u32 TCPHPHits, TCPHPHitsToUser;
};

extern snmp_record<ip_counters> ip_statistics;
extern snmp_record<icmp_counters> icmp_statistics;
extern snmp_record<tcp_counters> tcp_statistics;
extern snmp_record<udp_counters> udp_statistics;
extern snmp_record<tcp_ext_counters> tcp_ext_statistics;

// Socks that have lost their socket and still have a connection, and connections in TIME-WAIT.
extern int tcp_orphan_count;
extern int tcp_tw_count;

// Makes /proc/net/snmp, netstat and sockstat.
void ipv4_statistics_proc_init();
