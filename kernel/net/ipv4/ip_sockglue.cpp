// The options of level SOL_IP, the IP control messages, and the error queue of a sock.
//
// Options change under the sock's lock. The options record is swapped with interrupts off, and a send
// works on its own copy of it, so nothing that sleeps ever holds a record that may be freed.
#include "router_alert.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/inet.h>

namespace {

// Behind IP's part of the control block of a buffer on an error queue.
struct sock_ext_err_cb {
    ip_options ip = {};
    sock_extended_error ee = {};
    u16 addr_offset = 0; // of the address the report is about, from the network header
    be16 port = 0;
};

sock_ext_err_cb& error_cb(skbuff& skb)
{
    return skb.control_block.as<sock_ext_err_cb>();
}

void cmsg_flag(inet_protinfo& inet, ip_cmsg flag, int value)
{
    inet.cmsg_flags.assign(flag, value != 0);
}

int multicast_interface(sock& sk, user_ptr<const void> value, size_t length)
{
    mc_request request = {};
    if (length >= sizeof request) {
        if (copy_from_user(&request, value, sizeof request))
            return -EFAULT;
    } else if (length >= sizeof(ip_address)) {
        if (copy_from_user(&request.address, value, sizeof request.address))
            return -EFAULT;
    }
    inet_protinfo& inet = inet_of(sk);
    if (!request.ifindex) {
        if (!request.address) {
            inet.mc_index = 0;
            inet.mc_addr = 0;
            return 0;
        }
        ref<netdevice> dev = ip_dev_find(request.address);
        if (!dev)
            return -EADDRNOTAVAIL;
        request.ifindex = dev->ifindex;
    } else if (!__dev_get_by_index(request.ifindex)) {
        return -EADDRNOTAVAIL;
    }
    if (sk.bound_ifindex && sk.bound_ifindex != request.ifindex)
        return -EINVAL;
    inet.mc_index = request.ifindex;
    inet.mc_addr = request.address;
    return 0;
}

int set_options(sock& sk, user_ptr<const void> value, size_t length)
{
    if (length > ip_max_options)
        return -EINVAL;
    u8 bytes[ip_max_options];
    if (copy_from_user(bytes, value, length))
        return -EFAULT;
    auto* options = kmalloc_object<ip_stored_options>(MEM_KERNEL);
    if (!options)
        return -ENOMEM;
    if (int error = ip_options_get(*options, {bytes, length})) {
        kfree(options);
        return error;
    }
    inet_protinfo& inet = inet_of(sk);
    if (sk.transport->set_ip_options_length)
        sk.transport->set_ip_options_length(sk, options->optlen);
    ip_stored_options* old;
    {
        irq_guard atomic;
        old = exchange(inet.opt, options);
    }
    kfree(old);
    return 0;
}

int set_option(sock& sk, int name, int value, user_ptr<const void> pointer, size_t length)
{
    inet_protinfo& inet = inet_of(sk);
    switch (name) {
    case IP_TOS:
        if (value & ~IPTOS_SETTABLE)
            return -EINVAL;
        if ((value & IPTOS_PRECEDENCE_MASK) >= IPTOS_PREC_CRITICAL && !capable(capability::net_admin))
            return -EPERM;
        if (inet.tos != value) {
            inet.tos = value;
            sk.priority = rt_tos_priority(value);
            sk_dst_reset(sk);
        }
        return 0;
    case IP_TTL:
        if (length < 1)
            return -EINVAL;
        if (value == -1)
            value = ip_default_ttl;
        if (value < 1 || value > 255)
            return -EINVAL;
        inet.ttl = value;
        return 0;
    case IP_HDRINCL:
        if (sk.type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet.hdrincl = value != 0;
        return 0;
    case IP_OPTIONS:
        return set_options(sk, pointer, length);
    case IP_ROUTER_ALERT:
        return ip_ra_control(sk, value != 0, nullptr);
    case IP_RECVOPTS:
        cmsg_flag(inet, ip_cmsg::recvopts, value);
        return 0;
    case IP_RETOPTS:
        cmsg_flag(inet, ip_cmsg::retopts, value);
        return 0;
    case IP_PKTINFO:
        cmsg_flag(inet, ip_cmsg::pktinfo, value);
        return 0;
    case IP_MTU_DISCOVER:
        if (unsigned(value) > IP_PMTUDISC_DO)
            return -EINVAL;
        inet.pmtudisc = value;
        return 0;
    case IP_RECVERR:
        inet.recverr = value != 0;
        if (!inet.recverr)
            skb_queue_purge(sk.error_queue);
        return 0;
    case IP_RECVTTL:
        cmsg_flag(inet, ip_cmsg::ttl, value);
        return 0;
    case IP_RECVTOS:
        cmsg_flag(inet, ip_cmsg::tos, value);
        return 0;
    case IP_MULTICAST_IF:
        if (sk.type == SOCK_STREAM)
            return -EINVAL;
        return multicast_interface(sk, pointer, length);
    case IP_MULTICAST_TTL:
        if (sk.type == SOCK_STREAM || length < 1)
            return -EINVAL;
        if (value == -1)
            value = 1;
        if (value < 0 || value > 255)
            return -EINVAL;
        inet.mc_ttl = value;
        return 0;
    case IP_MULTICAST_LOOP:
        if (length < 1)
            return -EINVAL;
        inet.mc_loop = value != 0;
        return 0;
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (length < 8)
            return -EINVAL;
        mc_request request = {};
        if (copy_from_user(&request, pointer, length >= sizeof request ? sizeof request : 8))
            return -EFAULT;
        return name == IP_ADD_MEMBERSHIP ? ip_mc_sock_join(sk, request) : ip_mc_sock_leave(sk, request);
    }
    }
    return -ENOPROTOOPT;
}

// How an integer option goes back: one byte when the caller asked for fewer than four and it fits.
int put_int_option(int value, int room, user_ptr<void> to, user_ptr<int> length)
{
    if (room > 0 && room < int(sizeof(int)) && value >= 0 && value < 255) {
        u8 byte = value;
        if (put_user(1, length))
            return -EFAULT;
        return copy_to_user(to, &byte, 1) ? -EFAULT : 0;
    }
    size_t count = min(sizeof(int), size_t(unsigned(room)));
    if (put_user(int(count), length))
        return -EFAULT;
    return copy_to_user(to, &value, count) ? -EFAULT : 0;
}

bool has_flag(inet_protinfo& inet, ip_cmsg flag)
{
    return inet.cmsg_flags.has(flag);
}

} // namespace

int ip_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, size_t length)
{
    int number = 0;
    if (length >= sizeof(int)) {
        if (get_user(number, value.as<const int>()))
            return -EFAULT;
    } else if (length > 0) {
        u8 byte;
        if (get_user(byte, value.as<const u8>()))
            return -EFAULT;
        number = byte;
    }
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    sock_guard locked(sk);
    return set_option(sk, name, number, value, length);
}

int ip_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    int room;
    if (get_user(room, length.as<const int>()))
        return -EFAULT;
    inet_protinfo& inet = inet_of(sk);
    int number;
    {
        sock_guard locked(sk);
        switch (name) {
        case IP_TOS:
            number = inet.tos;
            break;
        case IP_TTL:
            number = inet.ttl;
            break;
        case IP_HDRINCL:
            number = inet.hdrincl;
            break;
        case IP_MTU_DISCOVER:
            number = inet.pmtudisc;
            break;
        case IP_RECVERR:
            number = inet.recverr;
            break;
        case IP_MULTICAST_TTL:
            number = inet.mc_ttl;
            break;
        case IP_MULTICAST_LOOP:
            number = inet.mc_loop;
            break;
        case IP_PKTINFO:
            number = has_flag(inet, ip_cmsg::pktinfo);
            break;
        case IP_RECVTTL:
            number = has_flag(inet, ip_cmsg::ttl);
            break;
        case IP_RECVTOS:
            number = has_flag(inet, ip_cmsg::tos);
            break;
        case IP_RECVOPTS:
            number = has_flag(inet, ip_cmsg::recvopts);
            break;
        case IP_RETOPTS:
            number = has_flag(inet, ip_cmsg::retopts);
            break;
        case IP_MTU: {
            dst_cache_entry* route = sk_dst_check(sk);
            if (!route || !route->pmtu)
                return -ENOTCONN;
            number = route->pmtu;
            break;
        }
        case IP_OPTIONS: {
            ip_stored_options copy;
            if (inet.opt)
                copy = *inet.opt;
            release_sock(sk);
            scope_exit relock([&] { lock_sock(sk); });
            if (!copy.optlen)
                return put_user(0, length);
            ip_options_undo(copy);
            size_t count = min(size_t(unsigned(room)), size_t(copy.optlen));
            if (put_user(int(count), length))
                return -EFAULT;
            return copy_to_user(value, copy.data, count) ? -EFAULT : 0;
        }
        case IP_MULTICAST_IF: {
            mc_request request = {.group = 0, .address = inet.mc_addr, .ifindex = inet.mc_index};
            size_t count = min(size_t(unsigned(room)), sizeof request);
            if (put_user(int(count), length))
                return -EFAULT;
            return copy_to_user(value, &request, count) ? -EFAULT : 0;
        }
        case IP_PKTOPTIONS:
            if (sk.type != SOCK_STREAM)
                return -ENOPROTOOPT;
            return put_user(0, length);
        default:
            return -ENOPROTOOPT;
        }
    }
    return put_int_option(number, room, value, length);
}

bool inet_copy_options(sock& sk, ip_stored_options& copy)
{
    irq_guard atomic;
    ip_stored_options* options = inet_of(sk).opt;
    if (!options)
        return false;
    copy = *options;
    return true;
}

int ip_cmsg_send(span<const u8> control, ip_send_cookie& cookie, ip_stored_options& options)
{
    return for_each_control_message(control, SOL_IP, [&](int type, span<const u8> data) {
        switch (type) {
        case IP_RETOPTS: {
            // The record is the caller's, so a later bad message leaves nothing behind.
            if (int error = ip_options_get(options, data.first(min(data.size(), ip_max_options))))
                return error;
            cookie.opt = &options;
            return 0;
        }
        case IP_PKTINFO: {
            if (data.size() != sizeof(in_pktinfo))
                return -EINVAL;
            auto info = load_unaligned<in_pktinfo>(data.data());
            cookie.oif = info.ipi_ifindex;
            cookie.addr = info.ipi_spec_dst;
            return 0;
        }
        }
        return -EINVAL;
    });
}

void ip_cmsg_recv(sock_message& message, skbuff& skb)
{
    inet_protinfo& inet = inet_of(*skb.sk);
    ipv4_header& header = ip_header(skb);
    if (has_flag(inet, ip_cmsg::pktinfo)) {
        rt_cache_entry* route = route_of(skb);
        in_pktinfo info = {.ipi_ifindex = route ? route->rt_iif : 0,
                           .ipi_spec_dst = route ? route->rt_spec_dst : ip_address(0),
                           .ipi_addr = header.daddr};
        put_cmsg(message, SOL_IP, IP_PKTINFO, info);
    }
    if (has_flag(inet, ip_cmsg::ttl))
        put_cmsg(message, SOL_IP, IP_TTL, int(header.ttl));
    if (has_flag(inet, ip_cmsg::tos))
        put_cmsg(message, SOL_IP, IP_TOS, u8(header.tos));
    ip_options& options = ip_options_of(skb);
    if (has_flag(inet, ip_cmsg::recvopts) && options.optlen)
        put_cmsg(message, SOL_IP, IP_RECVOPTS, header.bytes() + sizeof(ipv4_header), options.optlen);
    if (has_flag(inet, ip_cmsg::retopts) && options.optlen) {
        ip_stored_options reply;
        if (ip_options_echo(reply, skb)) {
            message.flags |= MSG_CTRUNC;
        } else {
            ip_options_undo(reply);
            put_cmsg(message, SOL_IP, IP_RETOPTS, reply.data, reply.optlen);
        }
    }
}

int ip_ra_control(sock& sk, bool on, void (*destructor)(sock& sk))
{
    if (sk.type != SOCK_RAW || sk.num == IPPROTO_RAW)
        return -EINVAL;
    ip_ra_entry* fresh = on ? kmalloc_object<ip_ra_entry>(MEM_KERNEL) : nullptr;
    ip_ra_entry* gone;
    {
        bh_guard soft;
        ip_ra_entry** place = &ip_ra_chain;
        while (*place && (*place)->sk != &sk)
            place = &(*place)->next;
        if (!*place) {
            if (!fresh)
                return -ENOBUFS;
            fresh->sk = &sk;
            fresh->destructor = destructor;
            *place = fresh;
            sock_hold(sk);
            return 0;
        }
        if (on) {
            kfree(fresh);
            return -EADDRINUSE;
        }
        gone = *place;
        *place = gone->next;
    }
    if (gone->destructor)
        gone->destructor(sk);
    sock_put(sk);
    kfree(gone);
    return 0;
}

void ip_icmp_error(sock& sk, skbuff& skb, int error, be16 port, u32 info, u8* payload)
{
    if (!inet_of(sk).recverr)
        return;
    skb_ref copy = skb_clone(skb, MEM_ATOMIC);
    if (!copy)
        return;
    icmp_header& icmp = icmp_header_of(*copy);
    sock_ext_err_cb& cb = error_cb(*copy);
    cb.ee = {.ee_errno = u32(error),
             .ee_origin = SO_EE_ORIGIN_ICMP,
             .ee_type = icmp.type,
             .ee_code = icmp.code,
             .ee_info = info};
    cb.addr_offset =
        copy->transport_header - copy->network_header + sizeof(icmp_header) + offsetof(ipv4_header, daddr);
    cb.port = port;
    copy->transport_header = payload;
    skb_start_at(*copy, payload);
    sock_queue_err_skb(sk, move(copy));
}

void ip_local_error(sock& sk, int error, ip_address address, be16 port, u32 info)
{
    if (!inet_of(sk).recverr)
        return;
    skb_ref skb = alloc_skb(sizeof(ipv4_header), MEM_ATOMIC);
    if (!skb)
        return;
    skb->network_header = skb_put(*skb, sizeof(ipv4_header));
    ip_header(*skb).daddr = address;
    sock_ext_err_cb& cb = error_cb(*skb);
    cb.ee = {.ee_errno = u32(error), .ee_origin = SO_EE_ORIGIN_LOCAL, .ee_info = info};
    cb.addr_offset = offsetof(ipv4_header, daddr);
    cb.port = port;
    skb_pull(*skb, sizeof(ipv4_header));
    skb->transport_header = skb->data;
    sock_queue_err_skb(sk, move(skb));
}

int ip_recv_error(sock& sk, sock_message& message, size_t length)
{
    skb_ref skb = skb_dequeue(sk.error_queue);
    if (!skb)
        return -EAGAIN;
    size_t copied = skb->len;
    if (copied > length) {
        copied = length;
        message.flags |= MSG_TRUNC;
    }
    if (int error = memcpy_toiovec(message.iov, skb->data, copied))
        return error;

    sock_ext_err_cb& cb = error_cb(*skb);
    if (message.name) {
        sockaddr_in name = {};
        memcpy(&name.sin_addr, skb->network_header + cb.addr_offset, sizeof name.sin_addr);
        name.sin_port = cb.port;
        message.name->assign(name);
    }
    ip_error_report report = {.error = cb.ee};
    if (cb.ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        report.offender.sin_family = AF_INET;
        report.offender.sin_addr = ip_header(*skb).saddr;
        if (inet_of(sk).cmsg_flags.raw())
            ip_cmsg_recv(message, *skb);
    }
    put_cmsg(message, SOL_IP, IP_RECVERR, report);
    message.flags |= MSG_ERRQUEUE;

    {
        irq_guard atomic;
        skbuff* next = skb_peek(sk.error_queue);
        sk.err = next ? error_cb(*next).ee.ee_errno : 0;
    }
    if (sk.err)
        sk.error_report(sk);
    return copied;
}
