#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The registration and forum links of the main window, opened in the player's browser.
class WebLinks
{
public:
    using Opener = std::function<bool(const QString& address)>;
    using Clock = std::function<std::uint32_t()>; // milliseconds, wrapping like a 32-bit tick count

    static const char* const kForumAddress;
    static const char* const kWebSiteAddress;

    // Defaults: the desktop's URL opener and the monotonic clock.
    explicit WebLinks(Opener opener = {}, Clock clock = {});

    // The registration address: RegistUrl of Launcher.ini in the current directory, with the
    // game settings file's RegistUrl appended as "?RegistUrl=" when that is not empty. Bytes
    // are GBK and joined as they are.
    static std::string RegistrationAddress(const std::filesystem::path& installDirectory);

    // Opens the registration page unless it was opened less than a second ago. True when it
    // was handed to the opener.
    bool OnRegisterAccount();
    bool OnForum();

    // Hands a web address to the opener; anything but http(s) is refused, since the shell would
    // otherwise run a local file named by a settings file.
    bool Open(const QString& address) const;

private:
    Opener m_opener;
    Clock m_clock;
    std::optional<std::uint32_t> m_lastRegistration;
};
