// Socket buffers and plain sock lists, through a test driver: copies, freeing a dead sock once its buffers
// are back, and the misuse of a buffer, which stops the kernel with its message and the oops report.
#include <support/scenario.h>

namespace {

TEST_F(scenario, buffer_copies_and_socks_destroyed_from_a_list)
{
    boot(driver_image("net", "socket_buffers"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 30u);
}

struct misuse_case {
    const char* name;
    std::string message, then; // in this order, with only the caller's address between them
};

void PrintTo(const misuse_case& shown, std::ostream* out)
{
    *out << shown.name;
}

class buffer_misuse : public scenario, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(buffer_misuse, stops_the_kernel_after_its_message)
{
    const misuse_case& wanted = GetParam();
    boot(driver_image("net", "socket_buffers"), std::string("buffers=") + wanted.name);
    ASSERT_TRUE(run_until_log("misusing buffers: ", 20s)) << report();
    EXPECT_EQ(run_to_end(20s), ending::oops) << report();
    const std::string& text = log();
    size_t at = text.find(wanted.message);
    ASSERT_NE(at, std::string::npos) << wanted.message << "\n" << text;
    at += wanted.message.size();
    size_t then = text.find(wanted.then, at);
    ASSERT_NE(then, std::string::npos) << wanted.then << "\n" << text;
    EXPECT_EQ(text.substr(at, then - at).find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("Call Trace:", then), std::string::npos) << text;
    EXPECT_EQ(text.find("the kernel went on"), std::string::npos) << text;
}

// The report begins with the fault that stops the kernel. A message without a level or a line end takes the
// default level, and the report goes on in its line.
const std::string fault = "<1>Unable to handle kernel paging request at virtual address 00000000";

const misuse_case misuse_cases[] = {
    {"sleeping_allocation_in_interrupt", "\n<3>alloc_skb called nonatomically from interrupt 8",
     "\n" + fault},
    {"freeing_a_queued_buffer", "\n<4>Warning: kfree_skb passed an skb still on a list (from 8",
     ").\n" + fault},
    {"putting_past_the_end", "\n<4>skput:over: 8", ":0 put:65 dev:<NULL>" + fault},
    {"pushing_past_the_front", "\n<4>skput:under: 8", ":0 put:17 dev:<NULL>" + fault},
};

INSTANTIATE_TEST_SUITE_P(buffers, buffer_misuse, ::testing::ValuesIn(misuse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
