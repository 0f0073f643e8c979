// The link-level multicast addresses that each device's receive filter must accept.
//
// Entries are counted; the administrator's reference counts at most once. After every change that
// matters the driver reloads its filter from the whole list. Changes run with soft interrupts held off.

#include <kavro/memory/slab.h>
#include <kavro/net/netdevice.h>
#include <kavro/proc/proc_entry.h>

namespace {

// An address is looked up by both length and bytes, and its user count changes with soft
// interrupts held off. dev_mc_add and dev_mc_delete call the driver, through dev_mc_upload, only
// when an entry appears or goes, since a mere change of count leaves the filter as it was.
// dev_mc_discard empties a list without telling the driver.
dev_mc_entry* find_entry(netdevice& dev, const u8* address, size_t length)
{
    return dev.mc_list.find([&](const dev_mc_entry& entry) {
        return entry.addrlen == length && memcmp(entry.addr, address, length) == 0;
    });
}

void dev_mcast_proc_text(proc_text& text, void*)
{
    for (netdevice& dev : dev_base) {
        bh_guard held;
        for (dev_mc_entry& entry : dev.mc_list) {
            if (text.full())
                return;
            text.print("%-4d %-15s %-5d %-5d ", dev.ifindex, dev.name, entry.dmi_users, entry.gusers ? 1 : 0);
            for (size_t i = 0; i < entry.addrlen; i++)
                text.print("%02x", entry.addr[i]);
            text.put("\n");
        }
    }
}

} // namespace

// Does nothing for a device that is down, absent or without a filter hook; the list itself has
// changed by then. While in_driver is set, dev_queue_xmit refuses to enter the driver directly.
void dev_mc_upload(netdevice& dev)
{
    if (!netif_is_up(dev) || !dev.set_multicast_list || !dev.state.has(link_state::present))
        return;
    bh_guard held;
    dev.in_driver = true;
    dev.set_multicast_list(dev);
    dev.in_driver = false;
}

int dev_mc_add(netdevice& dev, const u8* address, size_t length, bool global)
{
    length = min(length, max_link_address);
    // Allocated before the lookup, so it may prove unneeded. A failed allocation matters only when
    // the address is new.
    dev_mc_entry* spare = kmalloc_object<dev_mc_entry>(MEM_ATOMIC);
    {
        bh_guard held;
        if (dev_mc_entry* found = find_entry(dev, address, length)) {
            // One plain and two global adds give dmi_users 2, as the second global one finds
            // gusers already set.
            if (!global || !exchange(found->gusers, true))
                found->dmi_users++;
            kfree(spare);
            return 0;
        }
        if (!spare)
            return -ENOMEM;
        memcpy(spare->addr, address, length);
        spare->addrlen = static_cast<u8>(length);
        spare->dmi_users = 1;
        spare->gusers = global;
        dev.mc_list.push_front(*spare);
        dev.mc_count++;
    }
    dev_mc_upload(dev);
    return 0;
}

int dev_mc_delete(netdevice& dev, const u8* address, size_t length, bool global)
{
    length = min(length, max_link_address);
    dev_mc_entry* found;
    {
        bh_guard held;
        found = find_entry(dev, address, length);
        if (!found)
            return -ENOENT;
        // A global delete without a global reference fails and leaves the count to the other
        // users.
        if (global && !exchange(found->gusers, false))
            return -ENOENT;
        if (--found->dmi_users > 0)
            return 0;
        dev.mc_list.remove(*found);
        dev.mc_count--;
    }
    // The entry is already off the list, so no walker can reach it.
    kfree(found);
    dev_mc_upload(dev);
    return 0;
}

void dev_mc_discard(netdevice& dev)
{
    bh_guard held;
    while (dev_mc_entry* entry = dev.mc_list.pop_front()) {
        // A lone global reference is expected here; anything above it is reported, and the entry
        // is freed all the same.
        if (entry->dmi_users > (entry->gusers ? 1 : 0))
            printk("dev_mc_discard: multicast leakage! dmi_users=%d\n", entry->dmi_users);
        kfree(entry);
    }
    dev.mc_count = 0;
}

void dev_mcast_boot_init()
{
    create_proc_read_entry("net/dev_mcast", 0, nullptr, proc_read<dev_mcast_proc_text>);
}
