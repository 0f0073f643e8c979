// The transports that IP delivers to, in 32 chains by protocol number.
//
// The receive soft interrupt reads the chains without a lock; writers hold soft interrupts off.
#include <kavro/net/ipv4/protocol.h>

namespace {

inet_protocol_chain inet_protocol_hash[inet_protocol_chains];

bool has_later_twin(const inet_protocol_entry& entry)
{
    for (const inet_protocol_entry* later = entry.next; later; later = later->next)
        if (later->protocol == entry.protocol)
            return true;
    return false;
}

} // namespace

inet_protocol_chain& inet_protocol_chain_of(u8 protocol)
{
    return inet_protocol_hash[protocol % inet_protocol_chains];
}

void inet_add_protocol(inet_protocol_entry& entry)
{
    bh_guard soft;
    inet_protocol_chain_of(entry.protocol).push_front(entry);
    entry.copy = has_later_twin(entry);
}

int inet_del_protocol(inet_protocol_entry& entry)
{
    bh_guard soft;
    inet_protocol_chain& chain = inet_protocol_chain_of(entry.protocol);
    if (!chain.remove(entry))
        return -1;
    for (inet_protocol_entry& other : chain)
        if (other.protocol == entry.protocol)
            other.copy = has_later_twin(other);
    return 0;
}
