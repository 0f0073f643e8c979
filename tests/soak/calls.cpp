// Strangers make calls of every number with hostile arguments; the kernel neither breaks nor hangs, and
// gives back what it lent them.
#include "soak.h"

#include <regex>

namespace {

class calls : public campaign {
protected:
    // What the kernel holds at one of the guest's measures, by name.
    using holdings = std::map<std::string, long long>;

    long long list_length(std::string_view head)
    {
        u32 start = view().address_of(head);
        long long length = 0;
        for (u32 at = view().read(start); at != start && length < 1'000'000; at = view().read(at))
            length++;
        return length;
    }

    void run(const fs::path& image, long count, long workers)
    {
        hardware.ram_megabytes = 16;
        ext2_volume root = bare_root();
        root.kilobytes = 16 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "calls"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        root.add_directory("/tmp/soak", 0777);
        give_settings(root, count, workers);
        use_disk(drive_slot::hdc, root);
        ext2_volume playground;
        playground.kilobytes = 8 * KB;
        use_disk(drive_slot::hda, playground);
        boot(image);

        std::vector<holdings> measures;
        std::map<std::string, long long> totals;
        for (size_t seen = 0; !checks().done();) {
            ASSERT_TRUE(run_until([&] { return checks().notes().size() > seen || checks().done(); },
                                  std::chrono::seconds(60 + count / 20)))
                << report();
            for (; seen < checks().notes().size(); seen++) {
                const std::string& note = checks().notes()[seen];
                if (note == "before" || note == "after") {
                    measures.push_back({
                        {"files", view().read<s32>("allocated_files") - view().read<s32>("free_files")},
                        {"inodes", list_length("icache_in_use_list")},
                        {"page tables", view().read<s32>("pgtable_cache_count")},
                        {"unused dentries", view().read<s32>("dcache_unused_count")},
                    });
                    continue;
                }
                std::smatch parts;
                static const std::regex numbered(R"((.*) (-?[0-9]+)( \(0x[0-9a-f]+\))?)");
                if (measures.empty() || !std::regex_match(note, parts, numbered))
                    continue;
                std::string name = parts[1];
                long long value = std::stoll(parts[2]);
                if (name.starts_with("calls made") || name.starts_with("workers"))
                    totals[name] = value;
                else
                    measures.back()[name] = value;
            }
        }
        EXPECT_TRUE(checks().failures().empty()) << report();
        ASSERT_EQ(measures.size(), 2u) << report();
        holdings& before = measures[0];
        holdings& after = measures[1];
        // The dentry cache keeps what lookups found, even for names that were not there, and lets it go
        // only when memory runs short: each kept entry may hold an inode, and a long name in a block of its
        // own. What the campaign left there is allowed for.
        long long kept_dentries = std::max(0ll, after["unused dentries"] - before["unused dentries"]);
        // Free memory counts the caches that give pages back when asked: the page and buffer caches, the
        // room in the slabs, and the tables kept for the next address space.
        auto memory = [](holdings& at) {
            return at["free kB"] + at["buffers kB"] + at["cached kB"] + at["slab slack kB"] +
                   4 * at["page tables"];
        };
        constexpr long long kilobytes_per_kept_dentry = 1;
        EXPECT_NEAR(memory(after), memory(before), 64 + kilobytes_per_kept_dentry * kept_dentries)
            << report();
        EXPECT_LE(after["files"], before["files"]);
        EXPECT_LE(after["inodes"] - before["inodes"], kept_dentries);
        EXPECT_LE(after["slab dentry_cache"] - after["unused dentries"],
                  before["slab dentry_cache"] - before["unused dentries"]);
        // Open-file records are kept for the next open, and buffer heads with the buffer cache.
        for (const auto& [name, objects] : before) {
            if (!name.starts_with("slab ") || name.ends_with(" kB") || name == "slab filp" ||
                name == "slab buffer_head" || name == "slab dentry_cache" || name == "slab inode_cache")
                continue;
            EXPECT_LE(after[name], objects + 8 + (name.starts_with("slab size-") ? kept_dentries : 0))
                << name;
        }
        for (const auto& [name, value] : totals)
            tell(name, value);
        judge_stack();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};

TEST_F(calls, strangers_make_hostile_calls)
{
    run(campaign_kernel(), count_or(6000), 3);
}

TEST_F(calls, strangers_make_hostile_calls_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(3000), 3);
}

} // namespace
