/*
 * Ties xmlrpc_env_init and xmlrpc_env_clean to the object's lifetime and turns a set fault into a
 * platform::Error.
 */
#include "XmlRpcEnv.h"

XmlRpcEnv::XmlRpcEnv()
{
    xmlrpc_env_init(&m_env);
}

XmlRpcEnv::~XmlRpcEnv()
{
    xmlrpc_env_clean(&m_env);
}

platform::Error XmlRpcEnv::Fault() const
{
    if (!Failed())
        return platform::Fail({}, 0);
    // A null fault string becomes empty text.
    return platform::Fail(m_env.fault_string ? m_env.fault_string : "", m_env.fault_code);
}
