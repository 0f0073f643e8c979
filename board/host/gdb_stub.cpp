/*
 * Serves the debugger's remote protocol from inside the processor's step callback. Before a step
 * the callback decides whether to stop; if so, it answers requests in a loop, and the machine
 * stands still until one of them lets it go on. The first stop waits for a connection, later ones
 * open with a stop reply. Breakpoints are a set of addresses compared with the program counter, so
 * setting one does not change the machine's memory. After a detach or a lost connection the
 * callback returns at once, for good.
 */
#include <board/host/gdb_stub.h>

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <charconv>
#include <netinet/tcp.h>
#include <numeric>
#include <unistd.h>

namespace board {
namespace {

// The debugger's numbers for the registers after the general ones.
enum : unsigned {
    // The array in read_register lists its values in this order, so the two must change together;
    // pc_register comes out as 37.
    status_register = 32,
    lo_register,
    hi_register,
    bad_address_register,
    cause_register,
    pc_register,
    register_count
};

// The replies that are not data.
constexpr const char* stopped_by_trap = "S05";
constexpr const char* exited = "W00";
constexpr const char* done = "OK";
constexpr const char* refused = "E01";
constexpr const char* unsupported = "";
constexpr char interrupt_key = '\3';
constexpr u32 longest_transfer = 1024;

// Takes a number, and the separator after it, from the front. Addresses may come sign-extended.
u32 take_hex(std::string_view& text)
{
    // Parsed in 64 bits and cut to the low 32, so ffffffff80001000 gives 0x80001000. Without
    // digits the result is 0.
    u64 value = 0;
    size_t digits = std::from_chars(text.begin(), text.end(), value, 16).ptr - text.begin();
    text.remove_prefix(std::min(digits + 1, text.size()));
    return value;
}

std::string to_hex(std::string_view bytes)
{
    std::string text;
    // Taken as u8, a byte above 0x7f is not sign-extended into more than two digits.
    for (u8 byte : bytes)
        text += format("%02x", byte);
    return text;
}

std::string from_hex(std::string_view text)
{
    std::string bytes;
    for (; text.size() >= 2; text.remove_prefix(2)) {
        std::string_view pair = text.substr(0, 2);
        bytes += char(take_hex(pair));
    }
    return bytes;
}

// Registers travel lowest byte first: 0x80001234 becomes 34120080.
std::string register_text(u32 value)
{
    return format("%08x", std::byteswap(value));
}

} // namespace

gdb_stub::gdb_stub(machine& handheld, const kernel_view& memory, u16 port)
    : machine_(handheld), memory_(memory), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (listener_ < 0)
        throw std::runtime_error(format("port %u: %s", port, std::strerror(errno)));
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // For port 0 the host picks the port, and getsockname puts the one it chose into the address.
    if (bind(listener_, generic, size) || listen(listener_, 1) || getsockname(listener_, generic, &size)) {
        // The text is made before close, which may change errno. The destructor does not run after
        // a throw from here, so the socket is closed by hand.
        std::string why = format("port %u: %s", port, std::strerror(errno));
        close(listener_);
        throw std::runtime_error(why);
    }
    port_ = ntohs(address.sin_port);
    machine_.cpu.on_step = [this] { before_step(); };
}

gdb_stub::~gdb_stub()
{
    // The callback holds this object's address, so it must go before the object does.
    machine_.cpu.on_step = nullptr;
    if (connection_ >= 0)
        send(exited);
    hang_up();
    close(listener_);
}

void gdb_stub::hang_up()
{
    if (connection_ >= 0)
        close(connection_);
    connection_ = -1;
    detached_ = true;
}

bool gdb_stub::interrupt_asked()
{
    constexpr unsigned steps_between_looks = 20'000;
    char byte;
    // Counting comes first, so only one step in 20000 costs a system call.
    return ++steps_ % steps_between_looks == 0 && recv(connection_, &byte, 1, MSG_DONTWAIT) == 1 &&
           byte == interrupt_key;
}

// The debugger cannot resume in a delay slot, so the machine never stops in one.
void gdb_stub::before_step()
{
    if (detached_)
        return;
    // Once set, this stays set until the debugger resumes: a breakpoint met in a delay slot stops
    // the machine at the next step outside one.
    stepping_ |= breakpoints_.contains(machine_.cpu.pc()) || interrupt_asked();
    if (!stepping_ || machine_.cpu.in_delay_slot())
        return;
    // A new connection gets no stop reply, as the debugger asks for the state itself. Later stops
    // answer the c or s that let the machine run.
    if (connection_ < 0)
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    else
        send(stopped_by_trap);
    serve();
}

void gdb_stub::serve()
{
    while (std::optional<std::string> request = receive()) {
        std::optional<std::string> reply = answer(*request);
        if (!reply)
            return;
        send(*reply);
    }
    hang_up();
}

// Gives nothing when the machine is to run.
std::optional<std::string> gdb_stub::answer(std::string_view request)
{
    char command = request.empty() ? '\0' : request[0];
    std::string_view rest = request.substr(!request.empty());
    switch (command) {
    case '?':
        return stopped_by_trap;
    case 'g': {
        std::string all;
        for (unsigned number = 0; number < register_count; number++)
            all += register_text(read_register(number));
        return all;
    }
    case 'p':
        return register_text(read_register(take_hex(rest)));
    case 'P': {
        // P25=34120080 writes 0x80001234 to register 0x25, the program counter.
        unsigned number = take_hex(rest);
        write_register(number, std::byteswap(take_hex(rest)));
        return done;
    }
    case 'm': {
        // The address needs its own statement: both calls of take_hex eat from the same text and
        // must run in this order.
        u32 address = take_hex(rest);
        std::optional<std::string> bytes =
            memory_.try_read(address, std::min(take_hex(rest), longest_transfer));
        return bytes ? to_hex(*bytes) : refused;
    }
    case 'M': {
        u32 address = take_hex(rest);
        // Skips the length; the digit pairs that follow decide how much is written.
        take_hex(rest);
        return memory_.try_write(address, from_hex(rest)) ? done : refused;
    }
    case 'Z':
    case 'z':
        if (take_hex(rest) > 1) // watchpoints are left to the debugger's own stepping
            return unsupported;
        command == 'Z' ? void(breakpoints_.insert(take_hex(rest))) : void(breakpoints_.erase(take_hex(rest)));
        return done;
    case 'c':
    case 's':
        // After s the next before_step stops again; after c it takes a breakpoint or an interrupt.
        stepping_ = command == 's';
        return std::nullopt;
    case 'D':
        // Sent here because serve sends nothing when the answer is empty, and hang_up closes the
        // connection.
        send(done);
        hang_up();
        return std::nullopt;
    case 'k':
        machine_.cut_power();
        hang_up();
        return std::nullopt;
    default:
        return unsupported;
    }
}

u32 gdb_stub::read_register(unsigned number) const
{
    const processor& cpu = machine_.cpu;
    const u32 special[] = {cpu.control(cop0::status), cpu.lo,  cpu.hi, cpu.control(cop0::bad_address),
                           cpu.control(cop0::cause),  cpu.pc()};
    return number < status_register  ? cpu.r[number]
           : number < register_count ? special[number - status_register]
                                     : 0;
}

void gdb_stub::write_register(unsigned number, u32 value)
{
    processor& cpu = machine_.cpu;
    // Register 0 stays as it is, and writes to status, bad address and cause are dropped without
    // an error.
    if (number > 0 && number < status_register)
        cpu.r[number] = value;
    else if (number == lo_register || number == hi_register)
        (number == lo_register ? cpu.lo : cpu.hi) = value;
    else if (number == pc_register)
        cpu.jump(value);
}

// TCP keeps the packets sound, so their checksums are not looked at.
std::optional<std::string> gdb_stub::receive()
{
    // Reading byte by byte leaves whatever follows the packet in the socket, where interrupt_asked
    // can find it. A $ starts afresh and so drops acknowledgements between packets.
    std::string packet;
    for (char byte; read(connection_, &byte, 1) == 1;) {
        if (byte == '$') {
            packet.clear();
        } else if (byte != '#') {
            packet += byte;
        } else {
            char checksum[2];
            recv(connection_, checksum, sizeof checksum, MSG_WAITALL);
            ::send(connection_, "+", 1, MSG_NOSIGNAL);
            return packet;
        }
    }
    return std::nullopt;
}

void gdb_stub::send(std::string_view packet)
{
    // The sum wraps at 8 bits: OK is 0x4f + 0x4b = 0x9a and goes out as $OK#9a.
    u8 checksum = std::accumulate(packet.begin(), packet.end(), 0);
    std::string framed = "$" + std::string(packet) + format("#%02x", checksum);
    ::send(connection_, framed.data(), framed.size(), MSG_NOSIGNAL);
}

} // namespace board
