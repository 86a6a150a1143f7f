/*
 * Sorts addresses into this machine, local network or web, and decides whether a page's request
 * may go out. PlaceOf checks schemes first, then host names, then parses the host as an IP literal
 * for PlaceOfAddress. Decide relies on Place being ordered from most to least trusted: it takes
 * the larger of the configured and requesting pages and blocks a request whose place is smaller.
 */
#include "WebRequestPolicy.h"

#include <QHostAddress>
#include <QPair>
#include <algorithm>
#include <array>

namespace {

using Place = WebRequestPolicy::Place;

// IPv4 ranges of local networks: private use, shared address space, link-local.
const std::array<const char*, 5> kLocalNetworks = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                   "100.64.0.0/10", "169.254.0.0/16"};

Place PlaceOfAddress(QHostAddress address)
{
    // An IPv4-mapped IPv6 address is unwrapped first so that the IPv4 ranges below catch it too.
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(ipv4); // ::ffff:a.b.c.d is a.b.c.d
    // 0.0.0.0/8 and :: reach this machine on Linux.
    if (address.isLoopback() || address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8"))) ||
        address == QHostAddress(QHostAddress::AnyIPv6))
        return Place::ThisMachine;
    // These cover the IPv6 local ranges; the IPv4 list below adds the private and shared ranges.
    if (address.isLinkLocal() || address.isSiteLocal() || address.isUniqueLocalUnicast())
        return Place::LocalNetwork;
    for (const char* network : kLocalNetworks) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(network))))
            return Place::LocalNetwork;
    }
    return Place::Web;
}

bool IsLocalScheme(const QUrl& url)
{
    return url.isLocalFile() || url.scheme() == QLatin1String("qrc");
}

} // namespace

WebRequestPolicy::Place WebRequestPolicy::PlaceOf(const QUrl& url)
{
    if (IsLocalScheme(url))
        return Place::ThisMachine;
    QString host = url.host().toLower();
    // A trailing dot names the same host, so "localhost." counts as "localhost".
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return Place::Web; // data:, about:, an opaque origin: nothing to trust
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return Place::ThisMachine;
    if (host.endsWith(QLatin1String(".local")))
        return Place::LocalNetwork;
    // A host that is not an IP literal, such as a domain name, counts as Web even if it resolves
    // locally.
    const QHostAddress address(host);
    return address.isNull() ? Place::Web : PlaceOfAddress(address);
}

WebRequestPolicy::Decision WebRequestPolicy::Decide(const QUrl& configured, const QUrl& requester,
                                                    const QUrl& request)
{
    Place page = PlaceOf(configured);
    if (!requester.isEmpty())
        page = std::max(page, PlaceOf(requester));
    if (page == Place::ThisMachine)
        return Decision::Allow;
    if (request.isLocalFile())
        return Decision::BlockFile;
    if (request.host().isEmpty())
        return Decision::Allow; // data:, blob:, about: reach nothing
    return PlaceOf(request) < page ? Decision::BlockLocalAddress : Decision::Allow;
}
