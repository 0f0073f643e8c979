// The socket calls for guest programs, through their own numbers or through socketcall.
#pragma once

#include <kavro/abi/socket.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

namespace net {

// Which way the calls go; tests run their tables both ways.
inline bool through_socketcall = false;

// Indexed by the numeric value of socket_call, so the order here must follow that enumeration.
// Slot 0 only fills the place before socket, which sits at index 1.
inline constexpr call_number direct_numbers[] = {
    call_number::syscall,    call_number::socket,   call_number::bind,        call_number::connect,
    call_number::listen,     call_number::accept,   call_number::getsockname, call_number::getpeername,
    call_number::socketpair, call_number::send,     call_number::recv,        call_number::sendto,
    call_number::recvfrom,   call_number::shutdown, call_number::setsockopt,  call_number::getsockopt,
    call_number::sendmsg,    call_number::recvmsg,
};

// Takes at most six integer arguments; pointers must pass through as_word first, because
// static_cast to long does not accept them.
template <typename... Arguments>
long call(socket_call which, Arguments... arguments)
{
    // Arguments not given become zero, so listen_(fd, 4) yields {fd, 4, 0, 0, 0, 0}. The
    // multiplexed call hands over the address of this array, the direct one its six values.
    long words[6] = {static_cast<long>(arguments)...};
    if (through_socketcall)
        return kernel_call(call_number::socketcall, static_cast<long>(which), reinterpret_cast<long>(words));
    return kernel_call(direct_numbers[static_cast<int>(which)], words[0], words[1], words[2], words[3],
                       words[4], words[5]);
}

// The branch is chosen at compile time because neither cast compiles for the other kind of type.
template <typename T>
long as_word(T value)
{
    if constexpr (__is_pointer(T))
        return reinterpret_cast<long>(value);
    else
        return static_cast<long>(value);
}

inline int socket_(int family, int type, int protocol = 0)
{
    return static_cast<int>(call(socket_call::socket, family, type, protocol));
}

inline int socketpair_(int family, int type, int fds[2])
{
    return static_cast<int>(call(socket_call::socketpair, family, type, 0, as_word(fds)));
}

inline int bind_(int fd, const void* address, int length)
{
    return static_cast<int>(call(socket_call::bind, fd, as_word(address), length));
}

inline int connect_(int fd, const void* address, int length)
{
    return static_cast<int>(call(socket_call::connect, fd, as_word(address), length));
}

inline int listen_(int fd, int backlog)
{
    return static_cast<int>(call(socket_call::listen, fd, backlog));
}

// With the default null pointers the peer's address is not reported. Otherwise *length holds the
// room at address on entry and the address's real size on return.
inline int accept_(int fd, void* address = nullptr, int* length = nullptr)
{
    return static_cast<int>(call(socket_call::accept, fd, as_word(address), as_word(length)));
}

inline int getsockname_(int fd, void* address, int* length)
{
    return static_cast<int>(call(socket_call::getsockname, fd, as_word(address), as_word(length)));
}

inline int getpeername_(int fd, void* address, int* length)
{
    return static_cast<int>(call(socket_call::getpeername, fd, as_word(address), as_word(length)));
}

inline long send_(int fd, const void* buffer, size_t size, unsigned flags = 0)
{
    return call(socket_call::send, fd, as_word(buffer), size, flags);
}

inline long recv_(int fd, void* buffer, size_t size, unsigned flags = 0)
{
    return call(socket_call::recv, fd, as_word(buffer), size, flags);
}

inline long sendto_(int fd, const void* buffer, size_t size, unsigned flags, const void* address, int length)
{
    return call(socket_call::sendto, fd, as_word(buffer), size, flags, as_word(address), length);
}

// The address length goes by pointer, since it is both read and written, where sendto_ passes it
// by value.
inline long recvfrom_(int fd, void* buffer, size_t size, unsigned flags, void* address, int* length)
{
    return call(socket_call::recvfrom, fd, as_word(buffer), size, flags, as_word(address), as_word(length));
}

inline int shutdown_(int fd, int how)
{
    return static_cast<int>(call(socket_call::shutdown, fd, how));
}

inline int setsockopt_(int fd, int level, int name, const void* value, int length)
{
    return static_cast<int>(call(socket_call::setsockopt, fd, level, name, as_word(value), length));
}

inline int getsockopt_(int fd, int level, int name, void* value, int* length)
{
    return static_cast<int>(call(socket_call::getsockopt, fd, level, name, as_word(value), as_word(length)));
}

inline long sendmsg_(int fd, const msghdr* header, unsigned flags = 0)
{
    return call(socket_call::sendmsg, fd, as_word(header), flags);
}

inline long recvmsg_(int fd, msghdr* header, unsigned flags = 0)
{
    return call(socket_call::recvmsg, fd, as_word(header), flags);
}

inline int set_int_option(int fd, int name, int value)
{
    return setsockopt_(fd, SOL_SOCKET, name, &value, sizeof value);
}

// The value starts at -1, so a failed call records a failed check and then returns -1.
inline int int_option(int fd, int name)
{
    int value = -1;
    int length = sizeof value;
    CHECK_EQ(getsockopt_(fd, SOL_SOCKET, name, &value, &length), 0);
    return value;
}

// An address of the local family, and its length: a path, or with a leading '@' an abstract name.
struct local_address {
    // Zeroed first, so a path copied without its terminator is still followed by a zero byte.
    sockaddr_un address{};
    int length = 0;

    // The name must fit in sun_path, for a path together with its closing zero.
    explicit local_address(const char* name)
    {
        address.sun_family = AF_UNIX;
        size_t n = strlen(name);
        memcpy(address.sun_path, name, n);
        if (name[0] == '@') {
            // A zero first byte marks an abstract name. Its end is given by the length alone,
            // without a terminator: "@abstract-stream" has 16 characters, so the length is 2 + 16
            // = 18.
            address.sun_path[0] = 0;
            length = static_cast<int>(sizeof(u16) + n);
        } else {
            // A path counts its terminator as well: "/tmp/stream-socket" gives 2 + 18 + 1 = 21.
            length = static_cast<int>(sizeof(u16) + n + 1);
        }
    }
};

// What a file in /proc holds, as one string, until the next call.
inline const char* proc_text(const char* path)
{
    static char text[8192];
    read_whole(path, text);
    return text;
}

// The number of objects in use in one slab cache, from /proc/slabinfo.
inline long slab_in_use(const char* cache)
{
    // Separate from the buffer in proc_text, so a string obtained there survives this call.
    static char text[8192];
    if (read_whole("/proc/slabinfo", text) < 0)
        return -1;
    size_t length = strlen(cache);
    for (char* line = text; *line;) {
        // The space after the name keeps "sock" from matching a longer name that begins with it.
        // strtol then skips the padding and stops after the first column, the objects in use.
        if (strncmp(line, cache, length) == 0 && line[length] == ' ')
            return strtol(line + length, nullptr, 10);
        char* end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    // A cache that is not listed gives the same result as an unreadable file.
    return -1;
}

} // namespace net
