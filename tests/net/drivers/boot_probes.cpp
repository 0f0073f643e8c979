// The static Ethernet records after boot, the probe lists that drivers fill, and registering a device
// that a driver made itself. The scenario boots with "ether=5,0x300,eth0".

#include <kavro/core/initcall.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ethernet.h>
#include <support/check.h>

namespace {

void static_records_are_probed_and_dropped()
{
    // Only the loopback device stays of the static records.
    CHECK(dev_base.first() == &loopback_dev);
    CHECK_EQ(loopback_dev.ifindex, 1);
    for (netdevice& record : ethernet_boot_records) {
        CHECK(!dev_base.contains(record));
        CHECK(record.deadbeaf);
    }
    CHECK(!dev_get("eth0"));

    // The boot option reached the first record before it was probed, and left its memory bounds.
    netdevice& eth0 = ethernet_boot_records[0];
    CHECK_EQ(strcmp(eth0.name, "eth0"), 0);
    CHECK_EQ(eth0.irq, 5u);
    CHECK_EQ(eth0.base_addr, 0x300u);
    CHECK_EQ(eth0.mem_start, 0u);
    CHECK_EQ(eth0.mem_end, 0u);
    CHECK_EQ(ethernet_boot_records[1].irq, 0u);
}

// A driver's probe that finds a card only at one address, counting its calls.
struct {
    u32 card_at = 0;
    int calls = 0;
} bus;

int probe_for_card(netdevice& dev)
{
    bus.calls++;
    if (bus.card_at && (dev.base_addr == 0 || dev.base_addr == bus.card_at))
        return 0;
    return -ENODEV;
}

int never_finds(netdevice&)
{
    bus.calls++;
    return -EIO;
}

void probe_lists()
{
    netdevice dev{};
    netdev_probe_entry list[] = {{never_finds, 0}, {probe_for_card, 0}, {nullptr, 0}};

    // Without an address each probe is tried once, and remembers its refusal.
    CHECK_EQ(netdev_probe_list(dev, list), -ENODEV);
    CHECK_EQ(bus.calls, 2);
    CHECK_EQ(list[0].status, -EIO);
    CHECK_EQ(list[1].status, -ENODEV);
    CHECK_EQ(netdev_probe_list(dev, list), -ENODEV);
    CHECK_EQ(bus.calls, 2);

    // With an address every probe is asked again, whatever it said before.
    bus.card_at = 0x280;
    dev.base_addr = 0x280;
    bus.calls = 0;
    CHECK_EQ(netdev_probe_list(dev, list), 0);
    CHECK_EQ(bus.calls, 2);
    dev.base_addr = 0x300;
    CHECK_EQ(netdev_probe_list(dev, list), -ENODEV);

    // Found without an address: the status stays 0, so it is tried again next time.
    netdev_probe_entry fresh[] = {{probe_for_card, 0}, {nullptr, 0}};
    dev.base_addr = 0;
    CHECK_EQ(netdev_probe_list(dev, fresh), 0);
    CHECK_EQ(fresh[0].status, 0);

    // This machine's lists are empty: a record is either not to be probed, or finds nothing.
    const struct {
        u32 base_addr;
        int result;
    } records[] = {{1, 1}, {0, -ENODEV}, {0x300, -ENODEV}, {0xffe0, -ENODEV}};
    for (auto& r : records) {
        dev.base_addr = r.base_addr;
        CHECK_EQ(ethif_boot_probe(dev), r.result);
    }
}

int accept_everything(skb_ref& skb, netdevice&)
{
    skb.reset();
    return 0;
}

void drivers_register_their_devices()
{
    // The private area starts on a 32-byte boundary after the record.
    netdevice* dev = alloc_dev(100);
    if (!CHECK(dev))
        return;
    uintptr_t record = reinterpret_cast<uintptr_t>(dev);
    uintptr_t own = reinterpret_cast<uintptr_t>(dev->priv);
    CHECK_EQ(own % 32, 0u);
    CHECK_GE(own, record + sizeof(netdevice));
    CHECK_LT(own, record + sizeof(netdevice) + 32);
    memset(dev->priv, 0xa5, 100);

    // A device without a name is named as an Ethernet; a name already taken fails as an I/O error.
    ether_setup(*dev);
    dev->hard_start_xmit = accept_everything;
    dev->new_style = true;
    CHECK_EQ(register_netdev(*dev), 0);
    CHECK_EQ(strcmp(dev->name, "eth0"), 0);
    netdevice* twin = alloc_dev(0);
    if (CHECK(twin)) {
        memcpy(twin->name, "eth0", 5);
        twin->hard_start_xmit = accept_everything;
        CHECK_EQ(register_netdev(*twin), -EIO);
        memcpy(twin->name, "eth%d", 6);
        CHECK_EQ(register_netdev(*twin), 0);
        CHECK_EQ(strcmp(twin->name, "eth1"), 0);
        twin->new_style = true;
        unregister_netdev(*twin);
    }
    unregister_netdev(*dev);
    CHECK(!dev_get("eth0"));
    CHECK(!dev_get("eth1"));
}

void run_probe_checks()
{
    static_records_are_probed_and_dropped();
    probe_lists();
    drivers_register_their_devices();
    checks_done();
}
INITCALL(run_probe_checks);

} // namespace
