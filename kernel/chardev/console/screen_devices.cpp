// The screen-memory devices (major 7): a console's cells as bytes. Minors 1..63 hold the characters of
// console minor - 1 and 129..191 a header {rows, columns, x, y} followed by character and attribute
// pairs; 0 and 128 are the foreground console's displayed window.
//
// The copy lock serialises these with console writes; interrupts are off only while cells are touched.

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/fcntl.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/math.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

namespace {

constexpr unsigned vcs_major = 7;
constexpr size_t chunk = console_copy_buffer_size;

struct screen_choice {
    int console;     // -1: none
    bool attributes; // the header and attribute form
    bool viewed;     // the foreground console's displayed window
};

screen_choice choose(const inode& node)
{
    unsigned minor = minor_of(node.i_rdev);
    unsigned number = minor & 127;
    screen_choice choice = {.attributes = (minor & 128) != 0, .viewed = number == 0};
    choice.console = number == 0 ? fg_console : int(number) - 1;
    if (!vc_is_allocated(choice.console))
        choice.console = -1;
    return choice;
}

long vcs_size(const screen_choice& choice)
{
    if (choice.console < 0)
        return -ENXIO;
    vc_state& vc = vc_of(unsigned(choice.console));
    long cells = long(vc.rows) * vc.cols;
    return choice.attributes ? 4 + 2 * cells : cells;
}

// A cell as it is shown, without the software cursor.
u16 shown_cell(const screen_choice& choice, long index)
{
    unsigned n = unsigned(choice.console);
    return vc_read_cell(n, vc_screen_pos(n, unsigned(index), choice.viewed));
}

// The byte at `position` of the device's contents.
u8 screen_byte(const screen_choice& choice, long position)
{
    vc_state& vc = vc_of(unsigned(choice.console));
    if (!choice.attributes)
        return u8(shown_cell(choice, position));
    if (position < 4) {
        u8 header[4] = {u8(vc.rows), u8(vc.cols)};
        vc_get_xy(unsigned(choice.console), header + 2);
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): the header is the first four bytes
        return header[position];
    }
    u16 cell = shown_cell(choice, (position - 4) / 2);
    return u8((position - 4) % 2 ? cell >> 8 : cell);
}

loff_t vcs_lseek(file& file, loff_t offset, int whence)
{
    long size = vcs_size(choose(inode_of(file)));
    if (size < 0)
        return size;
    loff_t target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = file.f_pos + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return -EINVAL;
    }
    if (target < 0 || target > size)
        return -EINVAL;
    file.f_pos = target;
    return target;
}

ssize_t vcs_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    if (position < 0)
        return -EINVAL;
    sem_guard held(console_copy_lock);
    size_t done = 0;
    while (done < count) {
        size_t staged = 0;
        {
            irq_guard quiet;
            screen_choice choice = choose(inode_of(file));
            long size = vcs_size(choice);
            if (size < 0)
                return done ? ssize_t(done) : size;
            if (position >= size)
                break;
            staged = min(min(count - done, chunk), size_t(size - position));
            for (size_t i = 0; i < staged; i++)
                console_copy_buffer[i] = screen_byte(choice, long(position) + long(i));
        }
        size_t missed = copy_to_user(buffer + done, console_copy_buffer, staged);
        done += staged - missed;
        position += staged - missed;
        if (missed)
            return done ? ssize_t(done) : -EFAULT;
    }
    return ssize_t(done);
}

// A window moved back over saved rows would end at the cursor's hiding, and the cells written into it
// would then be drawn over the screen: they are drawn where they are shown, and the view stays.
void redraw_written(unsigned n, bool viewed, long first, long last)
{
    u16* start = vc_screen_pos(n, unsigned(first), viewed);
    unsigned count = unsigned(last - first + 1);
    vc_state& vc = vc_of(n);
    if (!viewed || vc_screen_pos(n, 0, true) == vc.origin)
        vc_update_region(n, start, count);
    else if (vc_is_visible(vc))
        vc_draw_region(n, start, count);
}

ssize_t vcs_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    sem_guard held(console_copy_lock);
    long size = vcs_size(choose(inode_of(file)));
    if (size < 0)
        return size;
    if (position < 0 || position > size)
        return -EINVAL;
    count = min(count, size_t(size - position));
    size_t done = 0;
    while (done < count) {
        size_t want = min(count - done, chunk);
        size_t got = want - copy_from_user(console_copy_buffer, buffer + done, want);
        if (!got)
            return done ? ssize_t(done) : -EFAULT;
        irq_guard quiet;
        screen_choice choice = choose(inode_of(file));
        size = vcs_size(choice);
        if (size < 0 || position >= size)
            break;
        got = min(got, size_t(size - position));
        unsigned n = unsigned(choice.console);
        long first_touched = -1, last_touched = -1;
        u8 xy[2];
        vc_get_xy(n, xy);
        bool moved = false;
        for (size_t i = 0; i < got; i++) {
            long at = long(position) + long(i);
            u8 byte = console_copy_buffer[i];
            long cell;
            u16 keep = cell_attribute;
            unsigned shift = 0;
            if (!choice.attributes) {
                cell = at;
            } else if (at < 4) {
                if (at >= 2) {
                    xy[at - 2] = byte;
                    moved = true;
                }
                continue;
            } else {
                cell = (at - 4) / 2;
                if ((at - 4) % 2) {
                    keep = cell_glyph;
                    shift = 8;
                }
            }
            u16* target = vc_screen_pos(n, unsigned(cell), choice.viewed);
            vc_write_cell(n, u16((vc_read_cell(n, target) & keep) | byte << shift), target);
            if (first_touched < 0)
                first_touched = cell;
            last_touched = cell;
        }
        if (moved && !choice.viewed)
            vc_put_xy(n, xy);
        if (first_touched >= 0)
            redraw_written(n, choice.viewed, first_touched, last_touched);
        done += got;
        position += got;
        if (got < want)
            break;
    }
    return ssize_t(done);
}

int vcs_open(inode& node, file&)
{
    unsigned number = minor_of(node.i_rdev) & 127;
    if (number && !vc_is_allocated(int(number) - 1))
        return -ENXIO;
    return 0;
}

constinit const file_operations vcs_fops = {
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .open = vcs_open,
};

} // namespace

void vcs_dev_init()
{
    if (register_chrdev(vcs_major, "vcs", vcs_fops))
        printk("unable to get major %d for vcs device", vcs_major);
}
