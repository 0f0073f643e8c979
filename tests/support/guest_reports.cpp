#include "guest_reports.h"
#include "scenario.h"

namespace harness {
namespace {

// The calls and the record of <support/check.h>.
enum class host_call : u32 { passed = 1, failed = 2, note = 3, done = 4 };
enum : u32 { file_at = 0, line_at = 4, text_at = 8, relation_at = 12, left_at = 16, right_at = 24 };

constexpr const char* relations[] = {"holds", "==", "!=", "<", "<=", ">", ">="};

std::string number(s64 value)
{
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
    cpu_.on_host_call = nullptr;
}

std::string guest_reports::string_at(u32 address) const
{
    constexpr u32 longest = 1024;
    std::string text;
    for (; text.size() < longest; address++) {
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
    auto call = host_call(cpu_.r[reg::a0]);
    u32 record = cpu_.r[reg::a1];
    auto word = [&](u32 offset) { return memory_.try_word(record + offset).value_or(0); };
    auto wide = [&](u32 offset) { return s64(u64(word(offset)) | u64(word(offset + 4)) << 32); };

    switch (call) {
    case host_call::passed:
        passed_++;
        break;
    case host_call::failed: {
        u32 how = word(relation_at);
        std::string message = string_at(word(text_at));
        if (how == 0)
            message += " is false";
        else if (how < std::size(relations))
            message += format(" failed: %s against %s", number(wide(left_at)).c_str(),
                              number(wide(right_at)).c_str());
        failures_.push_back({source_name(string_at(word(file_at))), word(line_at), message});
        if (on_failure)
            on_failure(failures_.back());
        break;
    }
    case host_call::note:
        notes_.push_back(string_at(word(text_at)));
        note_instructions_.push_back(cpu_.instructions());
        if (word(relation_at) != 0)
            notes_.back() += " " + number(wide(left_at));
        break;
    case host_call::done:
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
