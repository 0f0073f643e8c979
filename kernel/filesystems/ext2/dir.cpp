// Directories: blocks of variable-length entries, and the three things done to them: find, add, delete.
//
// An entry never crosses a block, and the record lengths of a block add up to its size. Every entry is
// checked before it is stepped over, so a damaged length cannot lead outside the block. The caller holds
// the directory's semaphore.

#include "ext2.h"

#include <kavro/lib/string.h>

namespace {

// Why the entry at `in_block` is unsound, or null. The inode rule needs the directory.
const char* entry_problem(const ext2_dir_entry& entry, u32 in_block, u32 block_size, const inode* dir)
{
    if (in_block >= block_size || block_size - in_block < EXT2_DIR_MIN_REC_LEN)
        return "directory entry across blocks";
    u32 length = entry.rec_len;
    if (length < EXT2_DIR_MIN_REC_LEN)
        return "rec_len is smaller than minimal";
    if (length % 4 != 0)
        return "rec_len % 4 != 0";
    if (length < EXT2_DIR_REC_LEN(entry.name_len))
        return "rec_len is too small for name_len";
    if (in_block + length > block_size)
        return "directory entry across blocks";
    if (dir && entry.inode > ext2_es(*dir->i_sb).s_inodes_count)
        return "inode out of bounds";
    return nullptr;
}

ext2_dir_entry& entry_at(const buffer_head& buffer, u32 in_block)
{
    return *reinterpret_cast<ext2_dir_entry*>(buffer.b_data + in_block);
}

ext2_dir_entry& next_entry(ext2_dir_entry& entry)
{
    return *reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(&entry) + entry.rec_len);
}

bool names_match(const ext2_dir_entry& entry, const char* name, size_t length)
{
    return entry.inode != 0 && entry.name_len == length && memcmp(entry.name, name, length) == 0;
}

void read_ahead_after(inode& dir, u32 block)
{
    constexpr unsigned most = 16;
    unsigned count = most >> (dir.i_sb->s_blocksize_bits - SECTOR_SHIFT);
    ref<buffer_head> held[most];
    buffer_head* wanted[most];
    size_t queued = 0;
    for (unsigned i = 0; i < count; i++) {
        int error;
        held[i] = ext2_getblk(dir, block + 1 + i, false, error);
        if (held[i] && !buffer_uptodate(*held[i]) && !buffer_locked(*held[i]))
            wanted[queued++] = held[i].get();
    }
    if (queued)
        ll_rw_block(io_command::read_ahead, span<buffer_head* const>(wanted, queued));
}

// The first entry boundary at or after `offset`, found from the block's start.
u32 resynchronise(const buffer_head& buffer, u32 offset, u32 block_size)
{
    u32 at = 0;
    while (at < block_size && at < offset) {
        if (block_size - at < EXT2_DIR_MIN_REC_LEN)
            break;
        u32 length = entry_at(buffer, at).rec_len;
        if (length < EXT2_DIR_MIN_REC_LEN)
            break;
        at += length;
    }
    return at;
}

// Fills in a free entry's name, its inode left 0, over `rest` bytes at `at`, or in the slack of the
// entry at `in_block` that still covers them.
void fill_free_entry(const buffer_head& buffer, u32 at, u32 rest, const char* name, size_t length)
{
    ext2_dir_entry& target = entry_at(buffer, at);
    target.inode = 0;
    target.rec_len = static_cast<u16>(rest);
    target.name_len = static_cast<u8>(length);
    target.file_type = 0;
    memcpy(target.name, name, length);
}

// A block reaches the disk a sector at a time, and a cut may fall between its sectors. A new entry whose
// bytes, and the record length that makes room for it, all lie in one sector is whole or absent after a
// cut. One that spans sectors is first written into bytes that the earlier entry still covers, which
// changes nothing that a reader sees, and waited for; from then on what makes it live is two fields (the
// earlier entry's record length, then its inode), each within a sector, and any mix of them is sound. The
// block's earlier changes go to the disk first, so that the staging write differs from the disk only in
// the covered bytes.
int stage_entry(buffer_head& buffer, u32 in_block, u32 at, u32 rest, const char* name, size_t length)
{
    u32 end = at + static_cast<u32>(EXT2_DIR_REC_LEN(length)) - 1;
    if (in_block >> SECTOR_SHIFT != end >> SECTOR_SHIFT) {
        if (buffer_dirty(buffer) && !write_buffer_now(buffer))
            return -EIO;
        fill_free_entry(buffer, at, rest, name, length);
        mark_buffer_dirty(buffer, dirty_kind::metadata);
        if (!write_buffer_now(buffer))
            return -EIO;
    }
    fill_free_entry(buffer, at, rest, name, length);
    return 0;
}

// The buffers that a search looks at next, read ahead in batches.
class search_window {
public:
    search_window(inode& dir, u32 blocks) : dir_(dir), blocks_(blocks)
    {
        for (u32 block = 0; block < size && block < blocks; block++)
            fetch(block);
    }

    ~search_window() { submit(); }

    // Moves the window on once `block` has been searched.
    void advance(u32 block)
    {
        slots_[block % size].buffer.reset();
        if (block + size < blocks_)
            fetch(block + size);
    }

    struct slot {
        ref<buffer_head> buffer;
        int error = 0;
    };

    slot& at(u32 block)
    {
        if (block % 4 == 0)
            submit();
        return slots_[block % size];
    }

    void submit()
    {
        if (queued_)
            ll_rw_block(io_command::read, span<buffer_head* const>(queue_, queued_));
        queued_ = 0;
    }

private:
    static constexpr u32 size = 8;

    void fetch(u32 block)
    {
        slot& place = slots_[block % size];
        place.buffer = ext2_getblk(dir_, block, false, place.error);
        if (place.buffer && !buffer_uptodate(*place.buffer) && queued_ < size)
            queue_[queued_++] = place.buffer.get();
    }

    inode& dir_;
    u32 blocks_;
    slot slots_[size];
    buffer_head* queue_[size];
    size_t queued_ = 0;
};

} // namespace

bool ext2_check_dir_entry(const char* function, inode* dir, const ext2_dir_entry& entry,
                          const buffer_head& buffer, u32 offset)
{
    u32 in_block = static_cast<u32>(reinterpret_cast<const char*>(&entry) - buffer.b_data);
    const char* problem = entry_problem(entry, in_block, buffer.b_size, dir);
    if (!problem)
        return true;
    if (dir) {
        bool header_fits = buffer.b_size - in_block >= EXT2_DIR_MIN_REC_LEN;
        ext2_error(*dir->i_sb, function,
                   "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                   static_cast<unsigned long>(dir->i_ino), problem, static_cast<unsigned long>(offset),
                   header_fits ? static_cast<unsigned long>(entry.inode) : 0ul,
                   header_fits ? static_cast<int>(entry.rec_len) : 0, header_fits ? entry.name_len : 0);
    }
    return false;
}

ext2_file_type ext2_type_of_mode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return ext2_file_type::regular;
    case S_IFDIR:
        return ext2_file_type::directory;
    case S_IFCHR:
        return ext2_file_type::character;
    case S_IFBLK:
        return ext2_file_type::block;
    case S_IFIFO:
        return ext2_file_type::fifo;
    case S_IFSOCK:
        return ext2_file_type::socket;
    case S_IFLNK:
        return ext2_file_type::symlink;
    }
    return ext2_file_type::unknown;
}

int ext2_commit_entry(inode& dir, ext2_dir_entry& entry, buffer_head& buffer, ino_t number, mode_t mode)
{
    // From now on the block may be written at any time, and must not name an inode that the disk lacks:
    // one that could not be written is left without the name, which stays a free slot.
    if (int error = ext2_write_named_inode(*dir.i_sb, number))
        return error;
    entry.inode = static_cast<u32>(number);
    if (ext2_sb(*dir.i_sb).feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE)
        entry.file_type = to_underlying(ext2_type_of_mode(mode));
    dir.i_version = ++event;
    mark_buffer_dirty(buffer, dirty_kind::metadata);
    if (ext2_is_sync(dir) && !write_buffer_now(buffer))
        return -EIO;
    return 0;
}

int ext2_readdir(file& file, void* context, readdir_fill fill)
{
    inode& dir = inode_of(file);
    superblock& sb = *dir.i_sb;
    const u32 size = sb.s_blocksize;
    u32 offset = static_cast<u32>(file.f_pos) & (size - 1);
    int stop = 0;
    int stored = 0;

    while (!stop && !stored && file.f_pos < dir.i_size) {
        u32 block = static_cast<u32>(file.f_pos >> sb.s_blocksize_bits);
        int error;
        ref<buffer_head> buffer = ext2_bread(dir, block, false, error);
        if (!buffer) {
            ext2_error(sb, "ext2_readdir", "directory #%lu contains a hole at offset %lu",
                       static_cast<unsigned long>(dir.i_ino), static_cast<unsigned long>(file.f_pos));
            // A damaged size may reach far past the last block: the call ends at the hole, and the next one
            // goes on after it.
            file.f_pos += size - offset;
            return -EIO;
        }
        if (offset == 0)
            read_ahead_after(dir, block);

        bool changed = true;
        while (changed) {
            changed = false;
            if (file.f_version != dir.i_version) {
                offset = resynchronise(*buffer, offset, size);
                file.f_pos = (file.f_pos & ~loff_t(size - 1)) | offset;
                file.f_version = dir.i_version;
            }
            while (!stop && file.f_pos < dir.i_size && offset < size) {
                ext2_dir_entry& entry = entry_at(*buffer, offset);
                if (!ext2_check_dir_entry("ext2_readdir", &dir, entry, *buffer, offset)) {
                    file.f_pos = (file.f_pos | loff_t(size - 1)) + 1;
                    return stored;
                }
                u32 length = entry.rec_len;
                if (entry.inode) {
                    u32 version = dir.i_version;
                    if (int refused = fill(context, entry.name, entry.name_len,
                                           static_cast<off_t>(file.f_pos), entry.inode);
                        refused < 0) {
                        stop = refused;
                        break;
                    }
                    stored++;
                    offset += length;
                    file.f_pos += length;
                    // The callback may sleep while the directory changes: find the next entry afresh.
                    if (version != dir.i_version) {
                        changed = true;
                        break;
                    }
                    continue;
                }
                offset += length;
                file.f_pos += length;
            }
        }
        offset = 0;
    }
    update_atime(dir);
    return 0;
}

ref<buffer_head> ext2_find_entry(inode& dir, const char* name, size_t length, ext2_dir_entry*& found,
                                 int& error)
{
    error = -ENOENT;
    found = nullptr;
    if (length > EXT2_NAME_LEN)
        return nullptr;
    superblock& sb = *dir.i_sb;
    const u32 size = sb.s_blocksize;
    u64 blocks = (static_cast<u64>(dir.i_size) + size - 1) >> sb.s_blocksize_bits;
    u32 count = static_cast<u32>(min<u64>(blocks, ext2_max_blocks(sb)));
    search_window window(dir, count);

    for (u32 block = 0; block < count; block++) {
        search_window::slot& slot = window.at(block);
        // Blocks that cannot be read may hold the name: that is no answer.
        if (slot.error) {
            error = -EIO;
            return nullptr;
        }
        if (!slot.buffer) {
            // A directory has no holes. A size damaged to reach far past the last block would have the
            // search walk all that it claims.
            ext2_error(sb, "ext2_find_entry", "directory #%lu contains a hole at offset %lu",
                       static_cast<unsigned long>(dir.i_ino), static_cast<unsigned long>(block) * size);
            error = -EIO;
            return nullptr;
        }
        window.submit();
        buffer_head& buffer = *slot.buffer;
        wait_on_buffer(buffer);
        if (!buffer_uptodate(buffer)) {
            error = -EIO;
            return nullptr;
        }
        u32 offset = block * size;
        for (u32 in_block = 0; in_block < size;) {
            ext2_dir_entry& entry = entry_at(buffer, in_block);
            if (entry_problem(entry, in_block, size, nullptr) || names_match(entry, name, length)) {
                if (!ext2_check_dir_entry("ext2_find_entry", &dir, entry, buffer, offset + in_block)) {
                    error = -EIO;
                    return nullptr;
                }
                if (names_match(entry, name, length)) {
                    found = &entry;
                    error = 0;
                    return move(slot.buffer);
                }
            }
            in_block += entry.rec_len;
        }
        window.advance(block);
    }
    return nullptr;
}

ref<buffer_head> ext2_add_entry(inode& dir, const char* name, size_t length, ext2_dir_entry*& added,
                                int& error)
{
    added = nullptr;
    error = -EINVAL;
    if (dir.i_nlink == 0 || length == 0 || length > EXT2_NAME_LEN)
        return nullptr;
    if (dir.i_size == 0) {
        error = -ENOENT;
        return nullptr;
    }
    superblock& sb = *dir.i_sb;
    const u32 size = sb.s_blocksize;
    ref<buffer_head> buffer = ext2_bread(dir, 0, false, error);
    if (!buffer) {
        // A hole where the first entries must be.
        if (!error)
            error = -EIO;
        return nullptr;
    }

    const u32 needed = EXT2_DIR_REC_LEN(length);
    u64 offset = 0;
    u32 in_block = 0;
    for (;;) {
        if (in_block >= size) {
            u32 block = static_cast<u32>(offset >> sb.s_blocksize_bits);
            buffer = ext2_bread(dir, block, true, error);
            if (!buffer) {
                if (!error)
                    error = -EIO;
                return nullptr;
            }
            in_block = 0;
            if (static_cast<u64>(dir.i_size) <= offset) {
                ext2_dir_entry& fresh = entry_at(*buffer, 0);
                fresh.inode = 0;
                fresh.rec_len = static_cast<u16>(size);
                fresh.name_len = 0;
                fresh.file_type = 0;
                dir.i_size = offset + size;
                ext2_i(dir).flags &= ~EXT2_INDEX_FL;
                mark_inode_dirty(dir);
            }
        }
        ext2_dir_entry& entry = entry_at(*buffer, in_block);
        if (!ext2_check_dir_entry("ext2_add_entry", &dir, entry, *buffer, static_cast<u32>(offset))) {
            error = -ENOENT;
            return nullptr;
        }
        if (names_match(entry, name, length)) {
            error = -EEXIST;
            return nullptr;
        }
        u32 record = entry.rec_len;
        u32 used = EXT2_DIR_REC_LEN(entry.name_len);
        if ((!entry.inode && record >= needed) || record >= used + needed) {
            u32 at = entry.inode ? in_block + used : in_block;
            ext2_dir_entry& target = entry_at(*buffer, at);
            if (int failed = stage_entry(*buffer, in_block, at, record - (at - in_block), name, length)) {
                error = failed;
                return nullptr;
            }
            if (entry.inode)
                entry.rec_len = static_cast<u16>(used);
            dir.i_mtime = dir.i_ctime = ext2_now();
            ext2_i(dir).flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(dir);
            dir.i_version = ++event;
            mark_buffer_dirty(*buffer, dirty_kind::metadata);
            added = &target;
            error = 0;
            return buffer;
        }
        offset += record;
        in_block += record;
    }
}

int ext2_delete_entry(ext2_dir_entry& doomed, buffer_head& buffer)
{
    ext2_dir_entry* previous = nullptr;
    for (u32 in_block = 0; in_block < buffer.b_size;) {
        ext2_dir_entry& entry = entry_at(buffer, in_block);
        if (!ext2_check_dir_entry("ext2_delete_entry", nullptr, entry, buffer, in_block))
            return -EIO;
        if (&entry == &doomed) {
            if (previous)
                previous->rec_len += entry.rec_len;
            else
                entry.inode = 0;
            return 0;
        }
        in_block += entry.rec_len;
        previous = &entry;
    }
    return -ENOENT;
}

int empty_dir(inode& dir)
{
    superblock& sb = *dir.i_sb;
    const u32 size = sb.s_blocksize;
    int error = 0;
    ref<buffer_head> buffer;
    if (dir.i_size >= EXT2_DIR_REC_LEN(1) + EXT2_DIR_REC_LEN(2))
        buffer = ext2_bread(dir, 0, false, error);
    if (!buffer) {
        if (error)
            return -EIO;
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block",
                     static_cast<unsigned long>(dir.i_ino));
        return 1;
    }

    // The first two entries are checked before the second is reached through the first.
    ext2_dir_entry& self = entry_at(*buffer, 0);
    bool sound = ext2_check_dir_entry("empty_dir", nullptr, self, *buffer, 0);
    ext2_dir_entry* parent = sound ? &next_entry(self) : nullptr;
    if (parent && !ext2_check_dir_entry("empty_dir", nullptr, *parent, *buffer, self.rec_len))
        parent = nullptr;
    if (!parent || self.inode != dir.i_ino || !parent->inode || strcmp(".", self.name) != 0 ||
        strcmp("..", parent->name) != 0) {
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'",
                     static_cast<unsigned long>(dir.i_ino));
        return 1;
    }

    u64 offset = self.rec_len + parent->rec_len;
    while (offset < static_cast<u64>(dir.i_size)) {
        u32 in_block = static_cast<u32>(offset & (size - 1));
        if (in_block == 0) {
            buffer = ext2_bread(dir, static_cast<long>(offset >> sb.s_blocksize_bits), false, error);
            if (!buffer) {
                if (error)
                    return -EIO;
                offset += size;
                continue;
            }
        }
        ext2_dir_entry& entry = entry_at(*buffer, in_block);
        if (!ext2_check_dir_entry("empty_dir", &dir, entry, *buffer, static_cast<u32>(offset)))
            return 1;
        if (entry.inode)
            return 0;
        offset += entry.rec_len;
    }
    return 1;
}
