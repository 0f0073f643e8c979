// What a program on the handheld tells the host through the reserved break code: the calls, and where the
// fields of a report lie. The guest writes them (check.h); the scenario and the bench read them.
#pragma once

namespace check {

enum class call : unsigned { passed = 1, failed = 2, note = 3, done = 4 };

enum class relation : unsigned { holds, equal, unequal, less, less_or_equal, greater, greater_or_equal };

// The byte offsets of a report's fields, as a 32-bit program lays the record out.
namespace report_at {
inline constexpr unsigned file = 0, line = 4, text = 8, how = 12, left = 16, right = 24, size = 32;
} // namespace report_at

} // namespace check
