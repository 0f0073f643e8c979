// Prints the table of costs: what each one measured, its target and its floor. Exits with 1 if a cost misses
// its target. `--counted` leaves out the rows that depend on the host's speed, for a busy test machine.
#include "bench.h"

#include <board/host/files.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>

namespace bench {

// The vector is a local static, so it is built on the first call. The adds_row objects of the
// other files push into it before main starts, in an order between files that C++ leaves open; a
// vector at namespace scope could be used before its constructor had run.
std::vector<row>& rows()
{
    static std::vector<row> all;
    return all;
}

double thread_seconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

fs::path build_folder()
{
    return KAVRO_BUILD_FOLDER;
}

bare_run run_bare(std::string_view name, const std::vector<std::string>& options)
{
    elf_file image(build_folder() / "tests/board/bare" / (std::string(name) + ".elf"));
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->cpu.on_host_call = [] { return true; }; // the program's reports are not needed here
    handheld->load(image, options);
    // The clock starts after the image is loaded, so host_seconds covers the run alone.
    double start = thread_seconds();
    monitor.run_until(60s);
    double took = thread_seconds() - start;
    // A run that ends in any other way, or is still going after its 60 seconds, throws, so a
    // partial count never reaches the table.
    if (handheld->ended() != ending::powered_off)
        throw std::runtime_error(
            format("%s did not finish: %s", image.path().c_str(), monitor.report().c_str()));
    return {handheld->cpu.instructions(), took};
}

std::map<std::string, double> run_scenario(std::string_view folder, std::string_view name)
{
    temporary_folder scratch;
    fs::path report = scratch.path() / "report.xml";
    fs::path program = build_folder() / "tests" / folder / ("test_" + std::string(folder));
    // A string_view need not end in a zero byte, hence the explicit length. The quotes keep the
    // shell from expanding the `*` of a filter such as `blocks/write_costs.*`.
    std::string command = format("'%s' --gtest_filter='%.*s' --gtest_output=xml:'%s' >/dev/null 2>&1",
                                 program.c_str(), int(name.size()), name.data(), report.c_str());
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error(
            format("the scenario %.*s failed: %s", int(name.size()), name.data(), command.c_str()));
    std::map<std::string, double> values;
    std::string text = read_file(report);
    // The pattern itself contains `)"`, which would end a plain raw string, so this one has the
    // delimiter `re`. It needs the name attribute directly before the value.
    static const std::regex property(R"re(<property name="([^"]+)" value="([^"]+)")re");
    // A name recorded twice keeps its last value, and a value that does not start with a number
    // makes stod throw.
    for (std::sregex_iterator each(text.begin(), text.end(), property), end; each != end; ++each)
        values[(*each)[1]] = std::stod((*each)[2]);
    return values;
}

} // namespace bench

namespace {

// Zero prints as blank, because a floor of 0 means there is none. From 100 up the value is printed
// whole, as %.3g would turn 2600 into 2.6e+03; below that, 0.015625 becomes 0.0156.
std::string plain(double value)
{
    if (value == 0)
        return "";
    return value >= 100 ? bench::format("%.0f", value) : bench::format("%.3g", value);
}

// Differs from the 1 of a missed target, so that a caller can tell the two apart.
constexpr int bad_usage = 2;

void print_usage()
{
    std::printf(
        "usage: kavro bench [--counted] [NAME...]\n\n"
        "Prints the table of costs, each as the board measures it against its target; with names, only\n"
        "the rows whose names contain one of them. --counted leaves out the rows that depend on the\n"
        "host's speed. Exits with 1 if a cost misses its target.\n");
}

// The same case-sensitive substring test that main selects rows with, so an accepted word matches
// at least one row, though --counted may still drop it.
bool names_a_row(const std::string& word)
{
    return std::ranges::any_of(bench::rows(),
                               [&](const bench::row& each) { return each.name.contains(word); });
}

} // namespace

int main(int count, char** arguments)
{
    using namespace bench;
    std::vector<std::string> wanted;
    bool counted_only = false;
    for (int i = 1; i < count; i++) {
        std::string word = arguments[i];
        if (word == "--counted") {
            counted_only = true;
        } else if (word == "--help" || word == "-h") {
            print_usage();
            return 0;
        } else if (word.starts_with("-")) {
            std::fprintf(stderr, "kavro: bench: no option %s; try kavro bench --help\n", word.c_str());
            return bad_usage;
        } else if (!names_a_row(word)) {
            std::fprintf(stderr, "kavro: bench: no cost is named with '%s'; try kavro bench --help\n",
                         word.c_str());
            return bad_usage;
        } else {
            wanted.push_back(word);
        }
    }
    int missed = 0;
    // The widths start at the lengths of the headings "cost" and "per". They then grow over all
    // rows, so the columns stay put whichever rows are asked for.
    int name_width = 4, unit_width = 3;
    for (const row& each : rows()) {
        name_width = std::max(name_width, int(each.name.size()));
        unit_width = std::max(unit_width, int(each.unit.size()));
    }
    std::printf("%-*s %-*s %10s  %-16s %6s\n", name_width, "cost", unit_width, "per", "measured", "target",
                "floor");
    for (const row& each : rows()) {
        bool asked = wanted.empty();
        for (const std::string& word : wanted)
            asked |= each.name.contains(word);
        // Skipped before measure is called, since that call is what does the costly run.
        if (!asked || (counted_only && each.host_timed))
            continue;
        // A cost that cannot be measured counts as missed, and the rows after it still run.
        try {
            double measured = each.measure();
            bool met = each.goal.met_by(measured);
            missed += !met;
            // no_target holds the largest double, which marks a row whose target column stays
            // blank.
            std::string goal = each.goal.bound == no_target.bound
                                   ? ""
                                   : (each.goal.at_least ? "at least " : "at most ") + plain(each.goal.bound);
            std::printf("%-*s %-*s %10s  %-16s %6s%s\n", name_width, each.name.c_str(), unit_width,
                        each.unit.c_str(), plain(measured).c_str(), goal.c_str(), plain(each.floor).c_str(),
                        met ? "" : "  MISSED");
        } catch (const std::exception& error) {
            std::printf("%-*s failed: %s\n", name_width, each.name.c_str(), error.what());
            missed++;
        }
        // Shows each row as soon as it is measured, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    // The count itself is not returned: two misses would look like bad_usage.
    return missed ? 1 : 0;
}
