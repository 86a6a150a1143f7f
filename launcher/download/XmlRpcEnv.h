#pragma once

#include <string>

#include <xmlrpc-c/util.h>

#include "platform/Result.h"

// The fault state of one XML-RPC step: cleared when made, cleaned when it goes, so a fault
// never reaches the next call and nobody resets it by hand.
class XmlRpcEnv
{
public:
    XmlRpcEnv();
    ~XmlRpcEnv();
    XmlRpcEnv(const XmlRpcEnv&) = delete;
    XmlRpcEnv& operator=(const XmlRpcEnv&) = delete;

    xmlrpc_env* Get() { return &m_env; }
    bool Failed() const { return m_env.fault_occurred != 0; }
    // The fault's text and code; an empty text and 0 when there is none.
    platform::Error Fault() const;

private:
    xmlrpc_env m_env;
};
