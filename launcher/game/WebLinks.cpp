/*
 * Opens the launcher's web links through an injectable opener and clock, which default to
 * QDesktopServices and a steady clock cut to 32 bits. OnRegisterAccount builds the registration
 * address from the configuration files and refuses a second request within kRegistrationGuardMs.
 * Every address then passes through Open, which lets only valid http and https URLs reach the
 * opener.
 */
#include "launcher/game/WebLinks.h"

#include <QDesktopServices>
#include <QUrl>
#include <chrono>

#include "launcher/core/LauncherConfig.h"
#include "platform/AnsiText.h"
#include "platform/PrivateProfile.h"

namespace {

constexpr std::uint32_t kRegistrationGuardMs = 1000;

std::uint32_t TickCount()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Cutting to 32 bits makes the value wrap about every 49.7 days, which the guard's unsigned
    // subtraction tolerates.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool OpenInBrowser(const QString& address)
{
    return QDesktopServices::openUrl(QUrl(address));
}

} // namespace

const char* const WebLinks::kForumAddress = "http://bbs.orvanna.example/";
const char* const WebLinks::kWebSiteAddress = "http://www.orvanna.example/";

WebLinks::WebLinks(Opener opener, Clock clock)
    : m_opener(opener ? std::move(opener) : Opener(OpenInBrowser)),
      m_clock(clock ? std::move(clock) : Clock(TickCount))
{
}

std::string WebLinks::RegistrationAddress(const std::filesystem::path& installDirectory)
{
    const std::string base = LauncherConfig().RegistUrl();
    const std::filesystem::path userSettings =
        installDirectory / "Bin" / "Bin" / "Release" / "UserSetting.cfg";
    const std::string extra =
        platform::GetPrivateProfileString("Variable", "RegistUrl", "", userSettings.string());
    // The extra value is appended unescaped: base B with extra X gives B?RegistUrl=X.
    return extra.empty() ? base : base + "?RegistUrl=" + extra;
}

bool WebLinks::OnRegisterAccount()
{
    // With the last open at 4294967000 and now at 500, the difference wraps to 796, so the click
    // is refused. A difference of exactly 1000 ms is still refused; 1001 is not.
    const std::uint32_t now = m_clock();
    // Unsigned difference: right across the 49-day wrap of the tick count.
    if (m_lastRegistration && static_cast<std::uint32_t>(now - *m_lastRegistration) <= kRegistrationGuardMs)
        return false;
    std::error_code ec;
    const std::string address = RegistrationAddress(std::filesystem::current_path(ec));
    // The time is stored before Open, so a refused or failed open still starts the one-second
    // guard.
    m_lastRegistration = now;
    return Open(platform::FromAnsi(address));
}

bool WebLinks::OnForum()
{
    return Open(QString::fromLatin1(kForumAddress));
}

bool WebLinks::Open(const QString& address) const
{
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    // An address with no scheme, or with file:, stops here and returns false without calling the
    // opener.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return m_opener(address);
}
