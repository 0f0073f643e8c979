/*
 * Counts processor steps by program counter through the on_step hook, and folds the counts into
 * functions only when the table is asked for. Steps in user mode all go under address 0.
 */
#include <board/debug/profile.h>

#include <algorithm>

namespace board {

profile::profile(processor& cpu, const elf_file& image) : cpu_(cpu), image_(image)
{
    cpu.on_step = [this] { counts_[cpu_.user_mode() ? 0 : cpu_.pc()]++; };
}

std::string profile::table(size_t most_lines) const
{
    std::map<std::string, u64> by_function;
    u64 total = 0;
    for (auto [address, count] : counts_) {
        const elf_file::symbol* function = image_.function_at(address);
        const char* elsewhere = address == 0           ? "(user mode)"
                                : is_unmapped(address) ? "(vectors)"
                                                       : "(modules)";
        by_function[function ? function->readable_name() : elsewhere] += count;
        total += count;
    }
    std::vector<std::pair<std::string, u64>> rows(by_function.begin(), by_function.end());
    std::ranges::sort(rows, std::greater(), [](const auto& row) { return row.second; });
    // The cut comes after total is summed, so percentages are of all steps and the rows shown may
    // add up to less than 100.
    rows.resize(std::min(rows.size(), most_lines));

    std::string text;
    for (const auto& [name, count] : rows)
        text += format("%12lu %5.1f%%  %s\n", count, 100.0 * count / total, name.c_str());
    return text;
}

} // namespace board
