// The network protocols that a PPP unit carries, by index, and the CCP watch that both paths share.
#pragma once

#include "ppp_unit.h"

struct ppp_np_entry {
    u16 ppp_protocol;
    u16 received_as;  // the link-level protocol given to received packets
    u16 also_sent_as; // another link-level protocol accepted on transmit, or 0
};

inline constexpr ppp_np_entry ppp_np_table[ppp_np_count] = {
    {PPP_IP, 0x0800, 0},
    {PPP_IPV6, 0x86DD, 0},
    {PPP_IPX, 0x8137, 0},
    {PPP_AT, 0x0010, 0x809B},
};

enum class ccp_direction { inbound, outbound };
void ppp_ccp_watch(ppp_unit& unit, const skbuff& skb, ccp_direction direction);

inline u16 ppp_protocol_of(const skbuff& skb)
{
    return u16(skb.data[0] << 8 | skb.data[1]);
}

inline void put_ppp_protocol(u8* at, u16 protocol)
{
    at[0] = u8(protocol >> 8);
    at[1] = u8(protocol);
}
