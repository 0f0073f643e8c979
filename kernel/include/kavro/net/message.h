// A send or a receive as the protocols see it: the address, the program's data, and control messages.
#pragma once

#include <kavro/abi/errno.h>
#include <kavro/abi/socket.h>
#include <kavro/lib/endian.h>
#include <kavro/lib/opaque.h>
#include <kavro/lib/span.h>

struct file;
struct skbuff;
struct socket;

// The kernel's copy of an address of any family. What lies beyond `length` is zero.
struct socket_address {
    static constexpr size_t capacity = 128;

    opaque<capacity> bytes = {};
    size_t length = 0;

    u16 family() const { return bytes.as<u16>(); }

    // Null when the address is too short to be a T.
    template <typename T>
    const T* as() const
    {
        return length >= sizeof(T) ? &bytes.as<T>() : nullptr;
    }

    template <typename T>
    void assign(const T& address)
    {
        bytes.as<T>() = address;
        length = sizeof(T);
    }
};

int copy_sockaddr_from_user(user_ptr<const void> from, int length, socket_address& address);

// Copies what fits, and reports the whole length.
int copy_sockaddr_to_user(const socket_address& address, user_ptr<void> to, user_ptr<int> length);

struct sock_message {
    socket_address* name = nullptr; // of a receive: empty until the protocol fills it
    iovec* iov = nullptr;           // the kernel's copy, which the copy routines use up
    span<const u8> control = {};    // of a send
    user_ptr<u8> control_out = {};  // of a receive: where the next control message goes,
    size_t control_room = 0;        // and the room there
    unsigned flags = 0;             // of a send, the call's; of a receive, the result's
};

// Copies in a program's vector. Gives the sum of its lengths, or an error.
int verify_iovec(user_ptr<const iovec> from, span<iovec> vector);

// All of these give 0 or -EFAULT, and the vector must have `length` bytes left. The first three use it up.
[[nodiscard]] int memcpy_toiovec(iovec* vector, const void* from, size_t length);
void memcpy_tokerneliovec(iovec* vector, const void* from, size_t length);
[[nodiscard]] int memcpy_fromiovec(void* to, iovec* vector, size_t length);
[[nodiscard]] int memcpy_fromiovec_offset(void* to, const iovec* vector, size_t offset, size_t length);
[[nodiscard]] int csum_copy_fromiovec_offset(void* to, const iovec* vector, size_t offset, size_t length,
                                             u32& sum);

// Offsets count from the transport header.
[[nodiscard]] int skb_copy_datagram(const skbuff& skb, size_t offset, user_ptr<void> to, size_t length);
[[nodiscard]] int skb_copy_datagram_iovec(const skbuff& skb, size_t offset, iovec* vector, size_t length);

// Copies what follows the transport header while it verifies the checksum of both, which `skb.checksum`
// starts and `skb.len` measures. -EINVAL for a bad checksum.
[[nodiscard]] int skb_csum_copy_to_iovec(iovec* vector, const skbuff& skb, size_t header_length);

// Calls `take(type, data)` for each control message of the level, until one gives an error.
template <typename Take>
int for_each_control_message(span<const u8> control, int level, Take take)
{
    while (control.size() >= sizeof(cmsghdr)) {
        auto header = load_unaligned<cmsghdr>(control.data());
        if (header.cmsg_len < sizeof header || header.cmsg_len > control.size())
            return -EINVAL;
        span<const u8> data = control.first(header.cmsg_len).after(sizeof header);
        if (header.cmsg_level == level)
            if (int error = take(header.cmsg_type, data))
                return error;
        control = control.after(CMSG_SPACE(data.size()));
    }
    return 0;
}

// Appends one to a receive's control buffer. What does not fit is cut, which sets MSG_CTRUNC.
int put_cmsg(sock_message& message, int level, int type, const void* data, size_t length);

template <typename T>
int put_cmsg(sock_message& message, int level, int type, const T& value)
{
    return put_cmsg(message, level, type, &value, sizeof value);
}

// Open files on their way to another process. It holds a reference on each.
struct scm_fp_list {
    static constexpr size_t capacity = 255;

    size_t count = 0;
    file* files[capacity] = {};
    scm_fp_list* next_to_destroy = nullptr;

    span<file* const> carried() const { return {files, count}; }
};

struct scm_cookie;

// Closes the cookie's files. May sleep.
void __scm_destroy(scm_cookie& cookie);

// The socket-level control messages of one call.
struct scm_cookie {
    ucred creds = {};
    scm_fp_list* fp = nullptr;

    ~scm_cookie()
    {
        if (fp)
            __scm_destroy(*this);
    }
};

int __scm_send(const sock_message& message, scm_cookie& cookie);

// Gives the receiver descriptors for the files that its control buffer has room for, and closes the rest.
void scm_detach_fds(sock_message& message, scm_cookie& cookie);

// Null for a null list, and without memory.
scm_fp_list* scm_fp_dup(const scm_fp_list* list);
