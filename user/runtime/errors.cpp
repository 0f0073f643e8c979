// Error numbers in words.
#include "calls.h"
#include "format.h"
#include "string.h"

namespace {

// One row of the table that strerror searches. The text is a string literal, so a pointer to it
// can be handed out and stays valid.
struct error_text {
    int number;
    const char* text;
};

// Searched from the top by number, so the rows need no order, and the names from the errno header
// keep the table right whatever numbers they have on this machine. A new error needs only a new
// row; if two rows had the same number, the first would win.
constexpr error_text error_texts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {ENOTBLK, "Block device required"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENOLCK, "No locks available"},
    {ENODATA, "No data available"},
    {ENONET, "Machine is not on the network"},
    {ENOPKG, "Package not installed"},
    {EPROTO, "Protocol error"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ELIBBAD, "Accessing a corrupted shared library"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {EUSERS, "Too many users"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, "Message too long"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ENOPROTOOPT, "Protocol not available"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {ESOCKTNOSUPPORT, "Socket type not supported"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPFNOSUPPORT, "Protocol family not supported"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETDOWN, "Network is down"},
    {ENETUNREACH, "Network is unreachable"},
    {ENETRESET, "Network dropped connection on reset"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNRESET, "Connection reset by peer"},
    {ENOBUFS, "No buffer space available"},
    {EISCONN, "Transport endpoint is already connected"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "Too many references: cannot splice"},
    {ETIMEDOUT, "Connection timed out"},
    {ECONNREFUSED, "Connection refused"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {EALREADY, "Operation already in progress"},
    {EINPROGRESS, "Operation now in progress"},
    {ESTALE, "Stale file handle"},
    {ENOMEDIUM, "No medium found"},
    {EDQUOT, "Disk quota exceeded"},
};

// The one buffer for numbers outside the table. The longest text, "Error -2147483648", takes 18
// bytes with its zero, so 32 are enough.
char unknown_text[32];

} // namespace

extern "C" {

// The result belongs to this code and must not be freed. For an unknown number it points to the
// shared buffer, so the next unknown number replaces the text; copy it if it must last. Zero has
// no row and gives "Error 0".
const char* strerror(int number)
{
    for (const error_text& known : error_texts) {
        if (known.number == number)
            return known.text;
    }
    snprintf(unknown_text, sizeof unknown_text, "Error %d", number);
    return unknown_text;
}

void perror(const char* what)
{
    // errno is turned into words before anything is printed, since the write inside eprintf can
    // change it.
    const char* text = strerror(errno);
    // A null or empty `what` leaves out the prefix and its colon, so the line is the error text
    // alone.
    if (what && *what)
        eprintf("%s: %s\n", what, text);
    else
        eprintf("%s\n", text);
}
}
