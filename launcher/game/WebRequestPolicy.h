#pragma once

#include <QUrl>

// Which requests the embedded web page may send. A page from the web may not reach this
// machine's own services (aria2's RPC port among them) or its local network, nor open local
// files; a page of this machine (a local file, the program's resources, a server on loopback)
// is not restricted. The page counts as trusted as the less trusted of the configured address
// and the page that asks, so a local page's links to the web and a remote page's redirects
// to loopback are both judged as the web.
class WebRequestPolicy
{
public:
    // Where an address points, from the most to the least trusted.
    enum class Place
    {
        ThisMachine,  // loopback, "localhost", local files and the program's resources
        LocalNetwork, // private, link-local and unique-local addresses, ".local" names
        Web           // everything else, host names included
    };

    enum class Decision
    {
        Allow,
        BlockLocalAddress, // a more trusted place than the page's
        BlockFile          // a local file asked for by a page that is not local
    };

    static Place PlaceOf(const QUrl& url);
    // `requester` is the page (or its origin) that asks; empty when the launcher itself loads.
    static Decision Decide(const QUrl& configured, const QUrl& requester, const QUrl& request);
};
