// Strangers make calls of every number with hostile arguments; the kernel neither breaks nor hangs, and
// gives back what it lent them.
#include "soak.h"

#include <regex>

namespace {

// What the kernel holds, by name, read from its memory as a debugger would.
using holdings = std::map<std::string, long long>;

class calls : public campaign {
protected:
    // How long the guest leaves the kernel quiet before it squeezes memory for a measure.
    static constexpr duration quiet_before_measure = 15min;

    long long list_length(u32 head)
    {
        long long length = 0;
        for (u32 at = view().read(head); at != head && length < 1'000'000; at = view().read(at))
            length++;
        return length;
    }

    // The zones' sizes add up to the memory there is, which checks the layout of their records.
    long long free_pages()
    {
        constexpr u32 zones_per_node = 3, zone_record_size = 172, free_pages_at = 4, size_at = 156,
                      next_node_at = 532;
        long long free = 0, size = 0;
        for (u32 node = view().read("node_list"); node; node = view().read(node + next_node_at)) {
            for (u32 zone = node; zone < node + zones_per_node * zone_record_size; zone += zone_record_size) {
                free += view().read(zone + free_pages_at);
                size += view().read(zone + size_at);
            }
        }
        EXPECT_EQ(size, view().read("num_physpages"));
        return free;
    }

    // The objects in use in each slab cache, as "slab NAME", and the pages of all slabs. A slab whose
    // record or index lies apart has them in other caches; those are the slabs' own and are not counted
    // as objects in use. Caches and slabs are checked by their magic numbers, so that a record laid out
    // otherwise is noticed.
    long long read_slab_caches(holdings& into)
    {
        constexpr u32 cache_magic = 0x4f17a36d, live_slab_magic = 0xa5c32f2b;
        constexpr u32 record_apart = 0x10000, index_apart = 0x20000;
        constexpr u32 slabs_at = 4, flags_at = 12, magic_at = 24, order_at = 44, name_at = 68, name_size = 20,
                      next_at = 88, index_cache_at = 92;
        constexpr u32 slab_magic_at = 8, slab_in_use_at = 12, slab_link_at = 16;
        std::map<u32, long long> objects, bookkeeping;
        std::map<u32, std::string> names;
        long long pages = 0;
        for (u32 cache = view().address_of("cache_of_caches"); cache; cache = view().read(cache + next_at)) {
            EXPECT_EQ(view().read(cache + magic_at), cache_magic);
            names[cache] = view().read_bytes(cache + name_at, name_size).c_str();
            long long slabs = 0;
            u32 head = cache + slabs_at;
            for (u32 link = view().read(head); link != head; link = view().read(link)) {
                u32 slab = link - slab_link_at;
                EXPECT_EQ(view().read(slab + slab_magic_at), live_slab_magic) << names[cache];
                objects[cache] += view().read(slab + slab_in_use_at);
                slabs++;
            }
            pages += slabs << view().read(cache + order_at);
            u32 flags = view().read(cache + flags_at);
            if (flags & record_apart)
                bookkeeping[view().read("slab_record_cache")] += slabs;
            if (flags & index_apart)
                bookkeeping[view().read(cache + index_cache_at)] += slabs;
        }
        for (const auto& [cache, name] : names)
            into["slab " + name] = objects[cache] - bookkeeping[cache];
        return pages;
    }

    // The tables that map the kernel's virtual areas, one for each 4 MB that an area has ever reached.
    long long kernel_area_tables()
    {
        constexpr u32 slot_shift = 22, first_slot = 0xc0000000 >> slot_shift,
                      end_slot = 0xe0000000 >> slot_shift;
        u32 directory = view().address_of("kernel_page_dir");
        u32 none = view().address_of("invalid_pte_table");
        long long tables = 0;
        for (u32 slot = first_slot; slot < end_slot; slot++) {
            u32 table = view().read(directory + 4 * slot);
            tables += table && table != none;
        }
        return tables;
    }

    holdings measure()
    {
        holdings now;
        long long slab_pages = read_slab_caches(now);
        // The pages that are free or kept only as room for more of the same: in the slabs, among the page
        // tables kept for the next address space, and in the tables of the kernel's virtual areas, which
        // stay once made. How the pages fall among these depends on how full the slabs happen to be, on
        // what the idle task has trimmed and on where areas happened to lie, not on what is in use; the
        // objects are counted cache by cache.
        now["free and spare pages"] =
            free_pages() + slab_pages + view().read<s32>("pgtable_cache_count") + kernel_area_tables();
        now["page cache pages"] = view().read<s32>("page_cache_size");
        now["buffer pages"] = view().read<s32>("buffer_pages");
        now["open files"] = view().read<s32>("allocated_files") - view().read<s32>("free_files");
        now["inodes in use"] = list_length(view().address_of("icache_in_use_list"));
        now["unused inodes"] = view().read<s32>("icache_unused_count");
        now["unused dentries"] = view().read<s32>("dcache_unused_count");
        // Three caches keep freed objects for the next that is wanted, and the slab counts those as in use:
        // open-file records on their free list, buffer heads kept so that pages can still be written when
        // memory is gone, and socket-buffer heads in their pool. How many are kept depends on the most that
        // was ever wanted at once.
        now["slab filp"] -= view().read<s32>("free_files");
        now["slab buffer_head"] -= view().read<s32>("nr_spare_heads");
        now["slab skbuff_head_cache"] -= view().read<s32>("skb_head_pool_length");
        return now;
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
                                  quiet_before_measure + std::chrono::seconds(60 + count / 20)))
                << report();
            for (; seen < checks().notes().size(); seen++) {
                const std::string& note = checks().notes()[seen];
                if (note == "before" || note == "after") {
                    measures.push_back(measure());
                    continue;
                }
                std::smatch parts;
                static const std::regex numbered(R"((.*) (-?[0-9]+)( \(0x[0-9a-f]+\))?)");
                if (std::regex_match(note, parts, numbered))
                    totals[parts[1]] += std::stoll(parts[2]);
            }
        }
        EXPECT_TRUE(checks().failures().empty()) << report();
        ASSERT_EQ(measures.size(), 2u) << report();
        // Before each measure the caches that let go by age have emptied and memory has been squeezed,
        // so the kernel holds only what is in use: everything comes back exactly.
        for (const auto& [name, before] : measures[0])
            EXPECT_EQ(measures[1][name], before) << name;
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
