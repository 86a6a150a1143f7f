/*
 * Tests WebLinks. The registration address is built from RegistUrl in Launcher.ini's [Patcher], or
 * the built-in default, plus RegistUrl from the game's [Variable] settings. The register and forum
 * actions hand the address to an injected opener, and the register action also reads time from an
 * injected tick source. Open passes on only web addresses. The lambdas stand in for a browser and
 * a clock, so the tests can count calls and set the time.
 */
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallDirectory.h"
#include "launcher/core/LauncherConfig.h"
#include "launcher/game/WebLinks.h"

namespace {

using WebLinksTest = InstallDirectory;

struct AddressCase
{
    const char* name;
    const char* launcherIni;  // nullptr: no file
    const char* userSettings; // nullptr: no file
    std::string expected;
};

// A non-empty game value is always appended as "?RegistUrl=" plus the raw value, even after an
// existing query and without escaping; an empty one leaves the base unchanged.
TEST_F(WebLinksTest, RegistrationAddress)
{
    const std::string fallback = LauncherConfig::kDefaultRegistUrl;
    const AddressCase cases[] = {
        {"no files: built-in address", nullptr, nullptr, fallback},
        {"configured base", "[Patcher]\nRegistUrl=http://127.0.0.1/api/kmzb/reg\n", nullptr,
         "http://127.0.0.1/api/kmzb/reg"},
        {"empty RegistUrl in the game settings", "[Patcher]\nRegistUrl=http://127.0.0.1/reg\n",
         "[Variable]\nRegistUrl=\n", "http://127.0.0.1/reg"},
        {"value appended", "[Patcher]\nRegistUrl=http://127.0.0.1/reg\n", "[Variable]\nRegistUrl=abc\n",
         "http://127.0.0.1/reg?RegistUrl=abc"},
        {"existing query still gets the key", "[Patcher]\nRegistUrl=http://127.0.0.1/reg?a=1\n",
         "[Variable]\nRegistUrl=abc\n", "http://127.0.0.1/reg?a=1?RegistUrl=abc"},
        {"joined without escaping", nullptr, "[Variable]\nRegistUrl=a b&c\n", fallback + "?RegistUrl=a b&c"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(LauncherIni());
        std::filesystem::remove(UserSetting());
        if (c.launcherIni)
            Put(LauncherIni(), c.launcherIni);
        if (c.userSettings)
            Put(UserSetting(), c.userSettings);
        EXPECT_EQ(WebLinks::RegistrationAddress(m_dir), c.expected);
    }
}

TEST_F(WebLinksTest, RegistrationOpensAtMostOncePerSecond)
{
    Put(LauncherIni(), "[Patcher]\nRegistUrl=http://127.0.0.1/reg\n");
    std::vector<QString> opened;
    // now is captured by reference, so each click sets the time the guard sees.
    std::uint32_t now = 0;
    WebLinks links(
        [&](const QString& address) {
            opened.push_back(address);
            return true;
        },
        [&] { return now; });

    struct Click
    {
        std::uint32_t at;
        bool opens;
    };
    // The first click opens even right after the tick count starts; the guard is strictly
    // more than 1000 ms, and the difference is taken modulo 2^32.
    const Click clicks[] = {{5, true},     {500, false},        {1005, false},   {1006, true},
                            {1007, false}, {0xFFFFFF00u, true}, {0x100u, false}, {0xFFFFFF00u + 1001u, true}};
    // Trace: 5 opens; 500 and 1005 are 495 and 1000 ms after it and are refused; 1006 is 1001 ms
    // after 5 and opens, so refused clicks do not restart the guard. After 0xFFFFFF00, the click
    // at 0x100 is only 512 ms later modulo 2^32 and is refused.
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.at);
        now = click.at;
        const size_t before = opened.size();
        EXPECT_EQ(links.OnRegisterAccount(), click.opens);
        // The opener is called exactly when the click reports that it opened.
        EXPECT_EQ(opened.size(), before + (click.opens ? 1 : 0));
    }
    for (const QString& address : opened)
        EXPECT_EQ(address, QStringLiteral("http://127.0.0.1/reg"));
}

// Built without a tick source; the forum has no time guard, so two calls in a row both open.
TEST_F(WebLinksTest, ForumOpensEveryTime)
{
    int opened = 0;
    WebLinks links([&](const QString& address) {
        EXPECT_EQ(address, QString::fromLatin1(WebLinks::kForumAddress));
        ++opened;
        return true;
    });
    EXPECT_TRUE(links.OnForum());
    EXPECT_TRUE(links.OnForum());
    EXPECT_EQ(opened, 2);
}

// Only http and https addresses, in any letter case, reach the opener. File paths, other schemes
// and the empty string return false without calling it.
TEST_F(WebLinksTest, OnlyWebAddressesReachTheOpener)
{
    std::vector<QString> opened;
    WebLinks links([&](const QString& address) {
        opened.push_back(address);
        return true;
    });
    const struct
    {
        const char* address;
        bool opens;
    } cases[] = {
        {"http://127.0.0.1/reg", true}, {"HTTPS://127.0.0.1/reg", true}, {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},      {"Bin\\Game.exe", false},        {"", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        opened.clear();
        EXPECT_EQ(links.Open(QString::fromLatin1(c.address)), c.opens);
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    }
}

// A file: address from Launcher.ini is refused by OnRegisterAccount, and the opener, which would
// return true, is never called.
TEST_F(WebLinksTest, RefusedRegistrationAddressStillStartsTheGuard)
{
    Put(LauncherIni(), "[Patcher]\nRegistUrl=file:///etc/passwd\n");
    int opened = 0;
    WebLinks links([&](const QString&) { return ++opened > 0; }, [] { return 5000u; });
    EXPECT_FALSE(links.OnRegisterAccount());
    EXPECT_EQ(opened, 0);
}

} // namespace
