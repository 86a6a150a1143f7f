/*
 * Builds the aria2 RPC URL and the launch command from one port setting.
 */
#include "Aria2Settings.h"

#include <QByteArray>
#include <QtGlobal>

namespace {

int Aria2Port()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("LAUNCHER_ARIA2_PORT", &ok);
    // An unset, non-numeric or out-of-range value falls back to 6800, so "70000" gives 6800.
    return ok && port > 0 && port < 65536 ? port : 6800;
}

} // namespace

std::string DefaultAria2ServerUrl()
{
    return "http://127.0.0.1:" + std::to_string(Aria2Port()) + "/rpc";
}

std::string DefaultAria2CommandLine()
{
    std::string commandLine = ".\\Bin\\Bin\\Release\\aria2c.exe --enable-rpc";
    // The flag is added only for a non-default port.
    if (const int port = Aria2Port(); port != 6800)
        commandLine += " --rpc-listen-port=" + std::to_string(port);
    return commandLine;
}
