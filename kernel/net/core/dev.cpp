// The list of network devices: names and indexes, registration, up and down, flags, the device events,
// the interface requests, and /proc/net/dev.
//
// Configuration runs under the configuration lock; the list changes with soft interrupts held off, so
// the receive path never sees it half linked. The list holds one reference on each device.

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/lib/format.h>
#include <kavro/memory/slab.h>
#include <kavro/net/qdisc.h>
#include <kavro/proc/proc_entry.h>

// The loopback device is always the first.
constinit slist<netdevice, &netdevice::next> dev_base{&loopback_dev};
constinit u32 dev_base_lock = 0;
constinit const char* const if_port_text[] = {"unknown",  "BNC",       "10baseT",  "AUI",
                                              "100baseT", "100baseTX", "100baseFX"};
constinit bool dev_boot_phase = true;

namespace {

constexpr u16 changeable_flags =
    IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA | IFF_DYNAMIC;
constexpr u16 kept_flags = IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_RUNNING |
                           IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE;

constinit notifier_chain netdev_chain = {};
constinit int last_ifindex = 0;
constinit gifconf_reporter gifconf_list[NPROTO] = {};

void notify(netdevice& dev, netdev_event event)
{
    notifier_call_chain(netdev_chain, event, &dev);
}

int default_rebuild_header(skb_ref& skb)
{
    printk("<7>%s: default_rebuild_header called -- BUG!\n", skb->dev ? skb->dev->name : "NULL!!!");
    skb.reset();
    return 1;
}

void append_to_list(netdevice& dev)
{
    bh_guard held;
    dev.next = nullptr;
    dev_base.push_back(dev);
    dev_hold(dev);
}

bool name_in_use(const char* name, const netdevice* except = nullptr)
{
    for (netdevice& dev : dev_base)
        if (&dev != except && strncmp(dev.name, name, IFNAMSIZ) == 0)
            return true;
    return false;
}

int set_flags_from_request(netdevice& dev, u16 requested)
{
    return dev_update_flags(dev, requested);
}

u16 reported_flags(const netdevice& dev)
{
    u16 shown = dev.flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING);
    shown |= dev.gflags & (IFF_PROMISC | IFF_ALLMULTI);
    if (dev.state.has(link_state::running) && !dev.state.has(link_state::no_carrier))
        shown |= IFF_RUNNING;
    return shown;
}

// A driver that limits the MTU checks the new one; the others take any that is not negative.
int set_mtu(netdevice& dev, int mtu, bool present)
{
    if (mtu == static_cast<int>(dev.mtu))
        return 0;
    if (mtu < 0)
        return -EINVAL;
    if (!present)
        return -ENODEV;
    if (dev.change_mtu) {
        if (int error = dev.change_mtu(dev, mtu))
            return error;
    } else {
        dev.mtu = static_cast<u32>(mtu);
    }
    if (netif_is_up(dev))
        notify(dev, NETDEV_CHANGEMTU);
    return 0;
}

int rename_device(netdevice& dev, char (&new_name)[IFNAMSIZ])
{
    if (netif_is_up(dev))
        return -EBUSY;
    new_name[IFNAMSIZ - 1] = 0;
    if (name_in_use(new_name, &dev))
        return -EEXIST;
    memcpy(dev.name, new_name, IFNAMSIZ);
    dev.name[IFNAMSIZ - 1] = 0;
    notify(dev, NETDEV_CHANGENAME);
    return 0;
}

int set_hardware_address(netdevice& dev, const sockaddr& address, bool present)
{
    if (!dev.set_mac_address)
        return -EOPNOTSUPP;
    if (address.sa_family != dev.type)
        return -EINVAL;
    if (!present)
        return -ENODEV;
    if (int error = dev.set_mac_address(dev, address))
        return error;
    notify(dev, NETDEV_CHANGEADDR);
    return 0;
}

int dev_ifsioc(ifreq& request, unsigned command)
{
    netdevice* found = __dev_get_by_name(request.ifr_name);
    if (!found)
        return -ENODEV;
    netdevice& dev = *found;
    bool present = dev.state.has(link_state::present);
    switch (command) {
    case SIOCGIFFLAGS:
        request.ifr_flags = reported_flags(dev);
        return 0;
    case SIOCSIFFLAGS:
        return set_flags_from_request(dev, request.ifr_flags);
    case SIOCGIFMETRIC:
        request.ifr_metric = 0;
        return 0;
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCGIFMTU:
        request.ifr_mtu = static_cast<int>(dev.mtu);
        return 0;
    case SIOCSIFMTU:
        return set_mtu(dev, request.ifr_mtu, present);
    case SIOCSIFNAME:
        return rename_device(dev, request.ifr_newname);
    case SIOCSIFHWADDR:
        return set_hardware_address(dev, request.ifr_addr, present);
    case SIOCGIFHWADDR:
        memcpy(request.ifr_addr.sa_data, dev.dev_addr, max_link_address);
        request.ifr_addr.sa_family = dev.type;
        return 0;
    case SIOCSIFHWBROADCAST:
        if (request.ifr_addr.sa_family != dev.type)
            return -EINVAL;
        memcpy(dev.broadcast, request.ifr_addr.sa_data, max_link_address);
        notify(dev, NETDEV_CHANGEADDR);
        return 0;
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!dev.set_multicast_list || request.ifr_addr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!present)
            return -ENODEV;
        // The lists' own answers tell of a failure, which the caller should hear.
        if (command == SIOCADDMULTI)
            return dev_mc_add(dev, request.ifr_addr.sa_data, dev.addr_len, true);
        return dev_mc_delete(dev, request.ifr_addr.sa_data, dev.addr_len, true);
    case SIOCGIFINDEX:
        request.ifr_ifindex = dev.ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        request.ifr_qlen = static_cast<int>(dev.tx_queue_len);
        return 0;
    case SIOCSIFTXQLEN:
        if (request.ifr_qlen < 0)
            return -EINVAL;
        dev.tx_queue_len = static_cast<u32>(request.ifr_qlen);
        return 0;
    case SIOCGIFMAP:
        request.ifr_map = {
            dev.mem_start, dev.mem_end, static_cast<u16>(dev.base_addr), static_cast<u8>(dev.irq),
            dev.dma,       dev.if_port};
        return 0;
    case SIOCSIFMAP:
        if (!dev.set_config)
            return -EOPNOTSUPP;
        if (!present)
            return -ENODEV;
        return dev.set_config(dev, request.ifr_map);
    default:
        if (command >= SIOCDEVPRIVATE && command <= SIOCDEVPRIVATE_LAST) {
            if (!dev.do_ioctl)
                return -EOPNOTSUPP;
            if (!present)
                return -ENODEV;
            return dev.do_ioctl(dev, request, command);
        }
        return -EINVAL;
    }
}

int dev_ifconf(user_ptr<void> argument)
{
    ifconf conf;
    if (copy_from_user(&conf, argument, sizeof conf))
        return -EFAULT;
    int total = 0;
    for (netdevice& dev : dev_base) {
        for (gifconf_reporter report : gifconf_list) {
            if (!report)
                continue;
            int done = conf.ifc_buf
                           ? report(dev, conf.ifc_buf + static_cast<size_t>(total), conf.ifc_len - total)
                           : report(dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    conf.ifc_len = total;
    return copy_to_user(argument, &conf, sizeof conf) ? -EFAULT : 0;
}

bool is_read_request(unsigned command)
{
    switch (command) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
    case SIOCGIFMAP:
        return true;
    default:
        return false;
    }
}

bool is_write_request(unsigned command)
{
    switch (command) {
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFNAME:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSIFTXQLEN:
    case SIOCSIFMAP:
        return true;
    default:
        return false;
    }
}

void write_device_line(proc_text& text, netdevice& dev)
{
    netdev_stats* stats = dev.get_stats ? dev.get_stats(dev) : nullptr;
    if (!stats) {
        text.print("%6s: No statistics available.\n", dev.name);
        return;
    }
    text.print("%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
               dev.name, static_cast<unsigned long>(stats->rx_bytes),
               static_cast<unsigned long>(stats->rx_packets), static_cast<unsigned long>(stats->rx_errors),
               static_cast<unsigned long>(stats->rx_dropped) + stats->rx_missed_errors,
               static_cast<unsigned long>(stats->rx_fifo_errors),
               static_cast<unsigned long>(stats->rx_length_errors) + stats->rx_over_errors +
                   stats->rx_crc_errors + stats->rx_frame_errors,
               static_cast<unsigned long>(stats->rx_compressed), static_cast<unsigned long>(stats->multicast),
               static_cast<unsigned long>(stats->tx_bytes), static_cast<unsigned long>(stats->tx_packets),
               static_cast<unsigned long>(stats->tx_errors), static_cast<unsigned long>(stats->tx_dropped),
               static_cast<unsigned long>(stats->tx_fifo_errors),
               static_cast<unsigned long>(stats->collisions),
               static_cast<unsigned long>(stats->tx_carrier_errors) + stats->tx_aborted_errors +
                   stats->tx_window_errors + stats->tx_heartbeat_errors,
               static_cast<unsigned long>(stats->tx_compressed));
}

void dev_get_info(proc_text& text)
{
    text.put(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
        "colls carrier compressed\n");
    for (netdevice& dev : dev_base) {
        if (text.full())
            return;
        write_device_line(text, dev);
    }
}

} // namespace

netdevice* __dev_get_by_name(const char* name)
{
    for (netdevice& dev : dev_base)
        if (strncmp(dev.name, name, IFNAMSIZ) == 0)
            return &dev;
    return nullptr;
}

netdevice* __dev_get_by_index(int ifindex)
{
    for (netdevice& dev : dev_base)
        if (dev.ifindex == ifindex)
            return &dev;
    return nullptr;
}

ref<netdevice> dev_get_by_name(const char* name)
{
    return share_ref(__dev_get_by_name(name));
}

ref<netdevice> dev_get_by_index(int ifindex)
{
    return share_ref(__dev_get_by_index(ifindex));
}

bool dev_get(const char* name)
{
    return __dev_get_by_name(name) != nullptr;
}

netdevice* dev_getbyhwaddr(u16 type, const u8* address)
{
    assert_rtnl_locked("dev");
    for (netdevice& dev : dev_base)
        if (dev.type == type && memcmp(dev.dev_addr, address, dev.addr_len) == 0)
            return &dev;
    return nullptr;
}

int dev_alloc_name(netdevice& dev, const char* pattern)
{
    for (int unit = 0; unit < 100; unit++) {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, pattern, unit);
        if (!name_in_use(name)) {
            memcpy(dev.name, name, IFNAMSIZ);
            return unit;
        }
    }
    return -ENFILE;
}

netdevice* alloc_dev(size_t private_size)
{
    constexpr size_t private_alignment = 32;
    size_t total;
    void* memory = nullptr;
    if (checked_add(sizeof(netdevice) + private_alignment - 1, private_size, total))
        memory = kmalloc_zeroed(total, MEM_KERNEL);
    if (!memory) {
        printk("<3>alloc_dev: Unable to allocate device memory.\n");
        return nullptr;
    }
    netdevice* dev = construct<netdevice>(memory);
    if (private_size)
        dev->priv = reinterpret_cast<void*>(
            round_up<uintptr_t>(reinterpret_cast<uintptr_t>(memory) + sizeof(netdevice), private_alignment));
    return dev;
}

result<netdevice*> dev_alloc(const char* pattern)
{
    netdevice* dev = alloc_dev(0);
    if (!dev)
        return fail(-ENOBUFS);
    int unit = dev_alloc_name(*dev, pattern);
    if (unit < 0) {
        kfree(dev);
        return fail(unit);
    }
    return dev;
}

int dev_new_index()
{
    for (;;) {
        if (++last_ifindex <= 0)
            last_ifindex = 1;
        if (!__dev_get_by_index(last_ifindex))
            return last_ifindex;
    }
}

int dev_open(netdevice& dev)
{
    if (netif_is_up(dev))
        return 0;
    if (!dev.state.has(link_state::present))
        return -ENODEV;
    if (dev.open)
        if (int error = dev.open(dev))
            return error;
    dev.flags |= IFF_UP;
    {
        irq_guard atomic;
        dev.state.set(link_state::running);
    }
    dev_mc_upload(dev);
    dev_qdisc_activate(dev);
    notify(dev, NETDEV_UP);
    return 0;
}

int dev_close(netdevice& dev)
{
    if (!netif_is_up(dev))
        return 0;
    notify(dev, NETDEV_GOING_DOWN);
    dev_qdisc_deactivate(dev);
    {
        irq_guard atomic;
        dev.state.clear(link_state::running);
    }
    if (dev.stop)
        dev.stop(dev);
    dev.flags &= ~IFF_UP;
    notify(dev, NETDEV_DOWN);
    return 0;
}

int dev_update_flags(netdevice& dev, u16 wanted)
{
    u16 old = dev.flags;
    dev.flags = (wanted & changeable_flags) | (old & kept_flags);
    dev_mc_upload(dev);
    int result = 0;
    if ((old ^ wanted) & IFF_UP) {
        result = (old & IFF_UP) ? dev_close(dev) : dev_open(dev);
        if (result == 0)
            dev_mc_upload(dev);
    }
    if (netif_is_up(dev) && ((old ^ dev.flags) & changeable_flags))
        notify(dev, NETDEV_CHANGE);
    if ((wanted ^ dev.gflags) & IFF_PROMISC) {
        dev.gflags ^= IFF_PROMISC;
        dev_set_promiscuity(dev, (wanted & IFF_PROMISC) ? 1 : -1);
    }
    if ((wanted ^ dev.gflags) & IFF_ALLMULTI) {
        dev.gflags ^= IFF_ALLMULTI;
        dev_set_allmulti(dev, (wanted & IFF_ALLMULTI) ? 1 : -1);
    }
    return result;
}

void dev_set_promiscuity(netdevice& dev, int increment)
{
    u16 old = dev.flags;
    dev.flags |= IFF_PROMISC;
    dev.promiscuity += increment;
    if (dev.promiscuity == 0)
        dev.flags &= ~IFF_PROMISC;
    if (dev.flags != old) {
        dev_mc_upload(dev);
        printk("<6>device %s %s promiscuous mode\n", dev.name,
               (dev.flags & IFF_PROMISC) ? "entered" : "left");
    }
}

void dev_set_allmulti(netdevice& dev, int increment)
{
    u16 old = dev.flags;
    dev.flags |= IFF_ALLMULTI;
    dev.allmulti += increment;
    if (dev.allmulti == 0)
        dev.flags &= ~IFF_ALLMULTI;
    if (dev.flags != old)
        dev_mc_upload(dev);
}

int netdev_set_master(netdevice& slave, netdevice* master)
{
    assert_rtnl_locked("dev");
    if (master && slave.master)
        return -EBUSY;
    {
        bh_guard held;
        dev_assign(slave.master, master);
    }
    if (master)
        slave.flags |= IFF_SLAVE;
    else
        slave.flags &= ~IFF_SLAVE;
    return 0;
}

void netdev_state_change(netdevice& dev)
{
    if (netif_is_up(dev))
        notify(dev, NETDEV_CHANGE);
}

int register_netdevice(netdevice& dev)
{
    dev.in_driver = false;
    if (dev_boot_phase) {
        printk("<6>early initialization of device %s is deferred\n", dev.name);
        for (netdevice& other : dev_base)
            if (&other == &dev || strncmp(other.name, dev.name, IFNAMSIZ) == 0)
                return -EEXIST;
        append_to_list(dev);
        dev.state.set(link_state::present);
        return 0;
    }
    dev.link_ifindex = -1;
    if (dev.init && dev.init(dev))
        return -EIO;
    dev.ifindex = dev_new_index();
    if (dev.link_ifindex == -1)
        dev.link_ifindex = dev.ifindex;
    for (netdevice& other : dev_base)
        if (&other == &dev || strncmp(other.name, dev.name, IFNAMSIZ) == 0)
            return -EEXIST;
    if (!dev.rebuild_header)
        dev.rebuild_header = default_rebuild_header;
    dev.state.set(link_state::present);
    dev_qdisc_init(dev);
    append_to_list(dev);
    dev.deadbeaf = false;
    notify(dev, NETDEV_REGISTER);
    return 0;
}

int unregister_netdevice(netdevice& dev)
{
    if (netif_is_up(dev))
        dev_close(dev);
    net_assert(!dev.deadbeaf, "dev->deadbeaf==0", "dev");
    dev.deadbeaf = true;
    bool found;
    {
        bh_guard held;
        found = dev_base.remove(dev);
    }
    if (!found) {
        printk("<7>unregister_netdevice: device %s/%p never was registered\n", dev.name, &dev);
        return -ENODEV;
    }
    dev.state.clear(link_state::present);
    if (!dev_boot_phase) {
        dev_shutdown(dev);
        notify(dev, NETDEV_UNREGISTER);
        dev_mc_discard(dev);
    }
    if (dev.uninit)
        dev.uninit(dev);
    net_assert(dev.master == nullptr, "dev->master==NULL", "dev");
    if (!dev.new_style && dev.refcnt != 1) {
        // Holders get ten seconds to let go, and are reminded every quarter of a second after the first.
        u32 start = jiffies;
        while (dev.refcnt != 1 && jiffies - start <= 10 * HZ) {
            if (jiffies - start > HZ)
                notify(dev, NETDEV_UNREGISTER);
            current->state = task_state::interruptible;
            schedule_timeout(HZ / 4);
        }
        if (dev.refcnt != 1)
            printk("unregister_netdevice: Old style device %s leaked(refcnt=%d). Wait for crash.\n", dev.name,
                   dev.refcnt.value() - 1);
    }
    dev_put(dev);
    return 0;
}

void netdev_finish_unregister(netdevice& dev)
{
    net_assert(dev.ip_ptr == nullptr, "dev->ip_ptr==NULL", "dev");
    if (!dev.deadbeaf) {
        printk("Freeing alive device %p, %s\n", &dev, dev.name);
        return;
    }
    if (dev.destructor)
        dev.destructor(dev);
    if (dev.new_style)
        kfree(&dev);
}

int register_netdev(netdevice& dev)
{
    rtnl_guard locked;
    const char* pattern = nullptr;
    if (strchr(dev.name, '%'))
        pattern = dev.name;
    else if (dev.name[0] == 0 || dev.name[0] == ' ')
        pattern = "eth%d";
    if (pattern) {
        char wanted[IFNAMSIZ];
        memcpy(wanted, pattern, IFNAMSIZ);
        if (dev_alloc_name(dev, wanted) < 0)
            return -EBUSY;
    }
    return register_netdevice(dev) ? -EIO : 0;
}

void unregister_netdev(netdevice& dev)
{
    rtnl_guard locked;
    unregister_netdevice(dev);
}

int register_netdevice_notifier(notifier_block& block)
{
    return notifier_chain_register(netdev_chain, block);
}

int unregister_netdevice_notifier(notifier_block& block)
{
    return notifier_chain_unregister(netdev_chain, block);
}

int register_gifconf(unsigned family, gifconf_reporter reporter)
{
    if (family >= NPROTO)
        return -EINVAL;
    gifconf_list[family] = reporter;
    return 0;
}

namespace {

// SIOCGIFNAME: the name of the device with the request's index.
int dev_ifname(user_ptr<void> argument)
{
    ifreq request;
    if (copy_from_user(&request, argument, sizeof request))
        return -EFAULT;
    netdevice* dev = __dev_get_by_index(request.ifr_ifindex);
    if (!dev)
        return -ENODEV;
    memcpy(request.ifr_name, dev->name, IFNAMSIZ);
    return copy_to_user(argument, &request, sizeof request) ? -EFAULT : 0;
}

} // namespace

int dev_ioctl(unsigned command, user_ptr<void> argument)
{
    if (command == SIOCGIFCONF) {
        rtnl_guard locked;
        return dev_ifconf(argument);
    }
    if (command == SIOCGIFNAME)
        return dev_ifname(argument);
    ifreq request;
    if (copy_from_user(&request, argument, sizeof request))
        return -EFAULT;
    request.ifr_name[IFNAMSIZ - 1] = 0;
    char* colon = strchr(request.ifr_name, ':');
    if (colon)
        *colon = 0;
    if (is_read_request(command)) {
        if (int error = dev_ifsioc(request, command))
            return error;
        if (colon)
            *colon = ':';
        return copy_to_user(argument, &request, sizeof request) ? -EFAULT : 0;
    }
    if (is_write_request(command)) {
        if (!capable(capability::net_admin))
            return -EPERM;
        rtnl_guard locked;
        return dev_ifsioc(request, command);
    }
    if (command >= SIOCDEVPRIVATE && command <= SIOCDEVPRIVATE_LAST) {
        rtnl_guard locked;
        if (int error = dev_ifsioc(request, command))
            return error;
        return copy_to_user(argument, &request, sizeof request) ? -EFAULT : 0;
    }
    return -EINVAL;
}

void dev_proc_init()
{
    create_proc_info_entry("net/dev", 0, nullptr, proc_info<dev_get_info>);
}
