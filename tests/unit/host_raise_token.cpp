// The activation token a later launch hands to the running host through the data directory.
#include "host/InstanceLock.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace {

// Checks how an activation token is chosen from a launch's two candidate strings and passed on
// through a file in a folder. Choosing prefers the Wayland string and turns to the X11 one when
// the first is unusable. Leaving a token replaces whatever waits there, and taking it empties the
// place, so a token is handed over at most once.
TEST(RaiseToken, OnlyATokenThatLooksLikeOneIsTakenFromTheLaunch)
{
    // These two sit on either side of the length limit: 512 characters pass and 513 do not. The
    // cases keep bare pointers into both strings, so they must outlive the table.
    const std::string longest(512, 'x');
    const std::string tooLong = longest + "x";
    struct Case {
        const char* name;
        const char* wayland;
        const char* x11;
        std::optional<std::string> expected;
    } cases[] = {
        { "none set", nullptr, nullptr, std::nullopt },
        { "Wayland first", "wl-token", "x11_TIME1", "wl-token" },
        { "X11 alone", nullptr, "gnome-shell/vellora/1234-0-host_TIME5678",
            "gnome-shell/vellora/1234-0-host_TIME5678" },
        { "empty Wayland token falls back", "", "x11_TIME1", "x11_TIME1" },
        { "space", "two words", nullptr, std::nullopt },
        { "line break", "a\nb", "ok", "ok" },
        { "not ASCII", "caf\xC3\xA9", nullptr, std::nullopt },
        { "512 characters", longest.c_str(), nullptr, longest },
        { "513 characters", tooLong.c_str(), nullptr, std::nullopt },
    };
    // An unusable Wayland string does not end the search: "a\nb" is refused and "ok" is taken,
    // while "two words" has no second candidate and yields nothing.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(launchActivationToken(test.wayland, test.x11), test.expected);
    }
}

TEST(RaiseToken, LeftOnceTakenOnce)
{
    ScratchDir dir;
    EXPECT_FALSE(takeRaiseToken(dir.path()));
    ASSERT_TRUE(leaveRaiseToken(dir.path(), "first"));
    // A later launch's token replaces one not taken yet.
    ASSERT_TRUE(leaveRaiseToken(dir.path(), "second"));
    EXPECT_EQ(takeRaiseToken(dir.path()), "second");
    EXPECT_FALSE(takeRaiseToken(dir.path()));
    // Refused text is never stored, so the take that follows finds nothing.
    EXPECT_FALSE(leaveRaiseToken(dir.path(), "not a token"));
    EXPECT_FALSE(takeRaiseToken(dir.path()));
    // Nothing else is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RaiseToken, ALinkOrForeignTextAtTheTokensPlaceIsNotFollowedOrTaken)
{
    ScratchDir dir;
    const std::string target = dir.path() + "/elsewhere";
    // The text has no spaces and is short, so it would pass as a token. The take below can
    // therefore fail only because a link stands in the way.
    std::ofstream(target) << "secret-of-someone-else\n";
    ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/host.raise-token").c_str()), 0);
    EXPECT_FALSE(takeRaiseToken(dir.path()));
    // Leaving a token replaces the link itself; the file it pointed to is untouched.
    ASSERT_TRUE(leaveRaiseToken(dir.path(), "fresh"));
    EXPECT_EQ(takeRaiseToken(dir.path()), "fresh");
    std::ifstream kept(target);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "secret-of-someone-else");

    // The earlier take freed the name, so this creates an ordinary file. Its text is refused for
    // the space, yet the file is still removed and cannot turn up again at the next take.
    std::ofstream(dir.path() + "/host.raise-token") << "two words\n";
    EXPECT_FALSE(takeRaiseToken(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/host.raise-token"));
}

} // namespace
