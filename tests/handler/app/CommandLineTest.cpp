// The profile name as systemd hands a unit's instance over (%i): each "\xNN" is the byte NN;
// anything else, a broken escape included, stands for itself.
#include <gtest/gtest.h>

#include "handler/app/CommandLine.h"

namespace daskel::handler::app {
namespace {

TEST(CommandLine, ProfileNamesComeBackFromTheFormSystemdHandsOver) {
    const struct {
        const char* given;
        const char* profile;
    } cases[] = {
        {"night-batch", "night-batch"},
        {"night\\x2dbatch", "night-batch"},  // systemd-escape --template
        {"night\\x20batch", "night batch"},
        {"\\xd0\\xbd\\xd0\\xbe\\xd1\\x87\\xd1\\x8c", "ночь"},
        {"\\x2Ehidden", ".hidden"},  // either case of hexadecimal digits
        {"a\\x5cx41", "a\\x41"},     // decoded once, never again
        {"end\\x2", "end\\x2"},      // too short at the end
        {"end\\x", "end\\x"},
        {"a\\xzz", "a\\xzz"},
        {"a\\y20", "a\\y20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const CommandLine line = ParseCommandLine({"--profile", c.given});
        EXPECT_EQ(line.action, CommandLine::Action::Run);
        EXPECT_EQ(line.profile, c.profile);
        EXPECT_EQ(ParseCommandLine({std::string("--profile=") + c.given}).profile, c.profile);
    }
}

}  // namespace
}  // namespace daskel::handler::app
