/*
 * Receives the break instructions that checks on the handheld execute and turns them into counts,
 * failures, notes and a final status. The constructor hooks the processor; from then on each host
 * call reads its registers, fetches the record and its strings from guest memory, and stores host
 * copies. The callbacks run after the result is stored, so they may look at it through the
 * accessors.
 */
#include "guest_reports.h"
#include "report_calls.h"
#include "scenario.h"

namespace harness {
namespace {

namespace report_at = check::report_at;

// The words of check::relation, in its order.
constexpr const char* relations[] = {"holds", "==", "!=", "<", "<=", ">", ">="};

std::string number(s64 value)
{
    // Larger magnitudes get their hexadecimal form too, so that addresses and error numbers can be
    // recognised: -22 prints as "-22 (0xffffffffffffffea)".
    return value >= -9 && value <= 9 ? format("%lld", (long long)value)
                                     : format("%lld (0x%llx)", (long long)value, (unsigned long long)value);
}

// The compiler names a source relative to the top of the sources, or to the build's folder where it runs;
// the first is kept, the second made into it.
std::string source_name(const std::string& compiled)
{
    if (fs::path(compiled).is_relative() && !compiled.starts_with("..") &&
        fs::exists(source_folder() / compiled))
        return compiled;
    fs::path file = fs::path(compiled).is_absolute() ? fs::path(compiled) : build_folder() / compiled;
    // A path that climbs out of the sources stays as the compiler wrote it.
    fs::path relative = file.lexically_normal().lexically_relative(source_folder());
    return relative.empty() || relative.string().starts_with("..") ? compiled : relative.string();
}

} // namespace

guest_reports::guest_reports(processor& cpu, const kernel_view& memory) : cpu_(cpu), memory_(memory)
{
    cpu_.on_host_call = [this] { return take(); };
}

guest_reports::~guest_reports()
{
    // The hook captured `this`, so it must not outlive the object.
    cpu_.on_host_call = nullptr;
}

std::string guest_reports::string_at(u32 address) const
{
    constexpr u32 longest = 1024;
    std::string text;
    for (; text.size() < longest; address++) {
        // Going byte by byte keeps the readable start of a string that runs into unreadable
        // memory.
        std::optional<std::string> byte = memory_.try_read(address, 1);
        if (!byte)
            return text + "[unreadable]";
        if ((*byte)[0] == '\0')
            return text;
        text += *byte;
    }
    return text + "...";
}

// A report that cannot be read is still a failure: the program meant to say something.
bool guest_reports::take()
{
    // `call_host` puts the operation in $4 and the record's address in $5, which are a0 and a1.
    auto call = check::call(cpu_.r[reg::a0]);
    u32 record = cpu_.r[reg::a1];
    auto word = [&](u32 offset) { return memory_.try_word(record + offset).value_or(0); };
    // The low word lies at the lower address, as on a little-endian processor.
    auto wide = [&](u32 offset) { return s64(u64(word(offset)) | u64(word(offset + 4)) << 32); };

    switch (call) {
    case check::call::passed:
        passed_++;
        break;
    case check::call::failed: {
        u32 how = word(report_at::how);
        std::string message = string_at(word(report_at::text));
        if (how == 0)
            message += " is false";
        else if (how < std::size(relations))
            message += format(" failed: %s against %s", number(wide(report_at::left)).c_str(),
                              number(wide(report_at::right)).c_str());
        failures_.push_back({source_name(string_at(word(report_at::file))), word(report_at::line), message});
        if (on_failure)
            on_failure(failures_.back());
        break;
    }
    case check::call::note:
        notes_.push_back(string_at(word(report_at::text)));
        // Pushed together with the note, since `note_marks` pairs the two vectors by index.
        note_instructions_.push_back(cpu_.instructions());
        // A note without a value carries relation 0; NOTE("forked", 7) carries `equal` and is kept
        // as "forked 7".
        if (word(report_at::how) != 0)
            notes_.back() += " " + number(wide(report_at::left));
        break;
    case check::call::done:
        // Here a1 holds the status itself, not an address.
        done_ = s32(record);
        if (on_done)
            on_done(*done_);
        break;
    default:
        failures_.push_back({"", 0, format("unknown report %u from %08x", u32(call), cpu_.pc())});
        if (on_failure)
            on_failure(failures_.back());
    }
    return true;
}

} // namespace harness
