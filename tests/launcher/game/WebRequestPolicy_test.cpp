/*
 * Table-driven tests of WebRequestPolicy, the rule set that decides what an embedded web page may
 * load. PlaceOf sorts an address into this machine, the local network or the web. Decide takes the
 * configured start page, the origin of the page making the request and the requested address, and
 * returns Allow or a reason to block. The first test checks the address sorting; the second checks
 * the decisions that follow from it.
 */
#include <QUrl>

#include <gtest/gtest.h>

#include "launcher/game/WebRequestPolicy.h"

namespace {

using Decision = WebRequestPolicy::Decision;
using Place = WebRequestPolicy::Place;

TEST(WebRequestPolicy, WhereAnAddressPoints)
{
    struct Case
    {
        // Parsed with QString::fromLatin1, so each case must be plain ASCII.
        const char* url;
        Place place;
    };
    const Case cases[] = {
        {"http://127.0.0.1:6800/rpc", Place::ThisMachine},
        {"http://127.8.9.10/", Place::ThisMachine},
        {"http://127.1:6800/rpc", Place::ThisMachine},
        {"http://2130706433:6800/rpc", Place::ThisMachine},
        {"http://0x7f.0.0.1:6800/rpc", Place::ThisMachine},
        {"http://0177.0.0.1:6800/rpc", Place::ThisMachine},
        {"http://localhost:6800/jsonrpc", Place::ThisMachine},
        {"http://LOCALHOST./", Place::ThisMachine},
        {"http://aria2.localhost/", Place::ThisMachine},
        {"http://[::1]:6800/rpc", Place::ThisMachine},
        {"http://[::ffff:127.0.0.1]/", Place::ThisMachine},
        {"http://0.0.0.0:6800/rpc", Place::ThisMachine},
        {"http://[::]:6800/rpc", Place::ThisMachine},
        {"file:///etc/passwd", Place::ThisMachine},
        {"qrc:/launcher_webpage/ErrorPage.html", Place::ThisMachine},
        {"http://10.1.2.3/", Place::LocalNetwork},
        {"http://172.16.0.1/", Place::LocalNetwork},
        {"http://172.31.255.255/", Place::LocalNetwork},
        {"http://192.168.1.1/admin", Place::LocalNetwork},
        {"http://169.254.169.254/latest/meta-data", Place::LocalNetwork},
        {"http://100.64.0.1/", Place::LocalNetwork},
        {"http://[fe80::1]/", Place::LocalNetwork},
        {"http://[fd00::2]/", Place::LocalNetwork},
        {"http://[::ffff:192.168.0.1]/", Place::LocalNetwork},
        {"http://router.local/", Place::LocalNetwork},
        {"http://172.32.0.1/", Place::Web},
        {"http://11.0.0.1/", Place::Web},
        {"https://www.example.com/old/login.html", Place::Web},
        {"http://[2001:db8::1]/", Place::Web},
        {"ws://game.example.com/socket", Place::Web},
        {"data:text/html,hello", Place::Web},
        {"about:blank", Place::Web},
    };
    // Streaming c.url names the failing address, because the loop alone would not say which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(WebRequestPolicy::PlaceOf(QUrl(QString::fromLatin1(c.url))), c.place) << c.url;
}

TEST(WebRequestPolicy, WhatAPageMaySend)
{
    struct Case
    {
        const char* name;
        // The start page from the configuration; the cases expect it to count only when requester
        // is empty.
        const char* configured;
        // An empty string gives an empty QUrl, as for a top-level load or a redirect. "null" is an
        // opaque origin, and the cases expect it to be treated as a web page.
        const char* requester;
        const char* request;
        Decision decision;
    };
    // The cases expect a page to reach only places no closer than its own: a local-network page
    // reaches its own network but not loopback, and a loopback page reaches loopback. File
    // addresses are blocked unless the requester is itself a file page. When a requester is given,
    // its place overrides the configured page, so a web page linked from a loopback start page is
    // still kept off loopback.
    const Case cases[] = {
        {"remote page loads itself", "http://www.example.com/login.html", "",
         "http://www.example.com/login.html", Decision::Allow},
        {"remote page loads from the web", "http://www.example.com/", "http://www.example.com",
         "https://cdn.example.net/app.js", Decision::Allow},
        {"remote page posts to aria2", "http://www.example.com/", "http://www.example.com",
         "http://127.0.0.1:6800/rpc", Decision::BlockLocalAddress},
        {"remote page posts to localhost", "http://www.example.com/", "http://www.example.com",
         "http://localhost:6800/jsonrpc", Decision::BlockLocalAddress},
        {"remote page opens aria2's websocket", "http://www.example.com/", "http://www.example.com",
         "ws://127.0.0.1:6800/jsonrpc", Decision::BlockLocalAddress},
        {"remote page reaches the router", "http://www.example.com/", "http://www.example.com",
         "http://192.168.1.1/", Decision::BlockLocalAddress},
        {"remote page reaches link-local", "http://www.example.com/", "http://www.example.com",
         "http://169.254.169.254/", Decision::BlockLocalAddress},
        {"remote page opens a file", "http://www.example.com/", "http://www.example.com",
         "file:///etc/passwd", Decision::BlockFile},
        {"remote page redirected to loopback", "http://www.example.com/", "", "http://127.0.0.1:6800/jsonrpc",
         Decision::BlockLocalAddress},
        {"remote page embeds data", "http://www.example.com/", "http://www.example.com",
         "data:image/png;base64,AA", Decision::Allow},
        {"frame without origin reaches loopback", "http://www.example.com/", "null", "http://127.0.0.1/",
         Decision::BlockLocalAddress},
        {"local network page reaches its own network", "http://192.168.1.10/news", "http://192.168.1.10",
         "http://192.168.1.11/img.png", Decision::Allow},
        {"local network page reaches loopback", "http://192.168.1.10/news", "http://192.168.1.10",
         "http://127.0.0.1:6800/rpc", Decision::BlockLocalAddress},
        {"local network page opens a file", "http://192.168.1.10/news", "http://192.168.1.10",
         "file:///etc/passwd", Decision::BlockFile},
        {"loopback page reaches loopback", "http://127.0.0.1:8080/page.html", "http://127.0.0.1:8080",
         "http://127.0.0.1:6800/rpc", Decision::Allow},
        {"local file page opens a file", "file:///game/page.html", "file:///game/page.html",
         "file:///game/a.png", Decision::Allow},
        {"launcher's own page", "http://www.example.com/", "qrc:/launcher_webpage/",
         "qrc:/launcher_webpage/x.png", Decision::Allow},
        {"local page's link to the web, then back to loopback", "http://127.0.0.1:8080/page.html",
         "https://www.example.com", "http://127.0.0.1:6800/rpc", Decision::BlockLocalAddress},
    };
    for (const auto& c : cases) {
        // Labels every expectation in this pass with the case name, since several rows share the
        // same addresses.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WebRequestPolicy::Decide(QUrl(QString::fromLatin1(c.configured)),
                                           QUrl(QString::fromLatin1(c.requester)),
                                           QUrl(QString::fromLatin1(c.request))),
                  c.decision);
    }
}

} // namespace
