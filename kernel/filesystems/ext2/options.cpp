// The mount options of ext2, given at a mount or a remount as one string of words parted by commas.

#include "ext2.h"

#include <kavro/core/log.h>
#include <kavro/lib/string.h>

namespace {

// Reads "NAME=NUMBER", where only a number may follow the sign.
bool parse_number(const char* name, const char* value, u32& number)
{
    // A bare "resuid" arrives with a null value and "resuid=" with an empty string. Both are
    // refused here, because on an empty string the check of *end below would find nothing left
    // over and let it pass as a number.
    if (!value || !*value) {
        printk("EXT2-fs: the %s option requires an argument\n", name);
        return false;
    }
    // Base 0 lets the prefix choose the notation: "0x10" gives 16, "010" gives 8 and "10" gives
    // 10. With "12k" parsing stops at the k and the word is refused, though number has been
    // written by then.
    char* end;
    number = simple_strtoul(value, &end, 0);
    if (*end) {
        printk("EXT2-fs: Invalid %s option: %s\n", name, value);
        return false;
    }
    return true;
}

// The policies share one group of bits, so the old choice is wiped before the new one goes in, and
// the last errors= word wins.
void set_errors_policy(flags<ext2_mount>& options, ext2_mount policy)
{
    options = options.without(ext2_error_bits) | policy;
}

} // namespace

// Cuts the string up in place and changes the results word by word. A bad word returns false
// without undoing the words before it, so ext2_remount passes copies and a mount gives up
// altogether.
bool ext2_parse_options(char* options, u32& sb_block, u32& resuid, u32& resgid, flags<ext2_mount>& mount_opt)
{
    if (!options)
        return true;
    char* rest = options;
    while (char* name = next_token(rest, ",")) {
        char* value = strchr(name, '=');
        if (value)
            *value++ = '\0';
        using enum ext2_mount;
        if (strings_equal(name, "bsddf")) {
            mount_opt.clear(minix_df);
        } else if (strings_equal(name, "nouid32")) {
            mount_opt.set(no_uid32);
        } else if (strings_equal(name, "check")) {
            if (!value || !*value || strings_equal(value, "none"))
                mount_opt.clear(check);
            else
                printk("EXT2 Check option not supported\n");
        } else if (strings_equal(name, "debug")) {
            mount_opt.set(debug);
        } else if (strings_equal(name, "errors")) {
            if (!value || !*value) {
                printk("EXT2-fs: the errors option requires an argument");
                return false;
            }
            if (strings_equal(value, "continue")) {
                set_errors_policy(mount_opt, errors_continue);
            } else if (strings_equal(value, "remount-ro")) {
                set_errors_policy(mount_opt, errors_read_only);
            } else if (strings_equal(value, "panic")) {
                set_errors_policy(mount_opt, errors_panic);
            } else {
                printk("EXT2-fs: Invalid errors option: %s\n", value);
                return false;
            }
        } else if (strings_equal(name, "grpid") || strings_equal(name, "bsdgroups")) {
            mount_opt.set(grpid);
        } else if (strings_equal(name, "minixdf")) {
            mount_opt.set(minix_df);
        } else if (strings_equal(name, "nogrpid") || strings_equal(name, "sysvgroups")) {
            mount_opt.clear(grpid);
        } else if (strings_equal(name, "resgid") || strings_equal(name, "resuid")) {
            // The fourth letter tells "resgid" from "resuid". Only the low 16 bits are kept, so
            // 65537 becomes 1, and going through id leaves the old value alone when parsing fails.
            u32 id;
            if (!parse_number(name, value, id))
                return false;
            (name[3] == 'g' ? resgid : resuid) = id & 0xffff;
        } else if (strings_equal(name, "sb")) {
            if (!parse_number(name, value, sb_block))
                return false;
        } else if (strings_equal(name, "grpquota") || strings_equal(name, "noquota") ||
                   strings_equal(name, "quota") || strings_equal(name, "usrquota")) {
            // Quotas are not kept.
        } else {
            printk("EXT2-fs: Unrecognized mount option %s\n", name);
            return false;
        }
    }
    return true;
}
