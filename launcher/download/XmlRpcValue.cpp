/*
 * Wraps one xmlrpc_value reference, released with xmlrpc_DECREF by the destructor and by move
 * assignment. Each builder and reader first checks the shared XmlRpcEnv and returns an empty value
 * or nothing once it has failed, so a chain of calls stops at the first fault and the caller need
 * test the env only at the end.
 */
#include "XmlRpcValue.h"

#include <cstdlib>
#include <memory>

#include "launcher/download/XmlRpcEnv.h"

XmlRpcValue::~XmlRpcValue()
{
    if (m_value)
        xmlrpc_DECREF(m_value);
}

XmlRpcValue& XmlRpcValue::operator=(XmlRpcValue&& other) noexcept
{
    // A self-move leaves the value as it is; otherwise the held reference is released before the
    // other's is taken over and nulled there.
    if (this != &other) {
        if (m_value)
            xmlrpc_DECREF(m_value);
        m_value = std::exchange(other.m_value, nullptr);
    }
    return *this;
}

XmlRpcValue XmlRpcValue::String(XmlRpcEnv& env, std::string_view utf8)
{
    if (env.Failed())
        return {};
    return XmlRpcValue(xmlrpc_string_new_lp(env.Get(), utf8.size(), utf8.data()));
}

XmlRpcValue XmlRpcValue::Array(XmlRpcEnv& env)
{
    if (env.Failed())
        return {};
    return XmlRpcValue(xmlrpc_array_new(env.Get()));
}

XmlRpcValue XmlRpcValue::Int(XmlRpcEnv& env, int value)
{
    if (env.Failed())
        return {};
    return XmlRpcValue(xmlrpc_int_new(env.Get(), value));
}

XmlRpcValue XmlRpcValue::StringArray(XmlRpcEnv& env, const std::vector<std::string>& items)
{
    XmlRpcValue array = Array(env);
    for (const auto& item : items)
        array.Append(env, String(env, item));
    // On any fault the partly built array is released and an empty value returned.
    return env.Failed() ? XmlRpcValue() : std::move(array);
}

XmlRpcValue XmlRpcValue::StringStruct(XmlRpcEnv& env,
                                      const std::vector<std::pair<std::string, std::string>>& members)
{
    if (env.Failed())
        return {};
    XmlRpcValue result(xmlrpc_struct_new(env.Get()));
    for (const auto& [name, text] : members) {
        if (env.Failed())
            break;
        const XmlRpcValue member = String(env, text);
        // The member string is a local released at the end of each pass.
        if (!env.Failed())
            xmlrpc_struct_set_value(env.Get(), result.Get(), name.c_str(), member.Get());
    }
    return env.Failed() ? XmlRpcValue() : std::move(result);
}

void XmlRpcValue::Append(XmlRpcEnv& env, const XmlRpcValue& item)
{
    if (!env.Failed())
        xmlrpc_array_append_item(env.Get(), m_value, item.Get());
}

XmlRpcValue XmlRpcValue::Member(XmlRpcEnv& env, const char* name) const
{
    if (env.Failed())
        return {};
    xmlrpc_value* member = nullptr;
    xmlrpc_struct_find_value(env.Get(), m_value, name, &member);
    // A fault gives an empty value even if member was set; otherwise the wrapper holds member and
    // releases it when it goes.
    return XmlRpcValue(env.Failed() ? nullptr : member);
}

std::optional<std::string> XmlRpcValue::ReadString(XmlRpcEnv& env) const
{
    if (env.Failed())
        return std::nullopt;
    const char* text = nullptr;
    size_t length = 0;
    // The length-taking variant returns the length, so a text with zero bytes inside is kept
    // whole.
    xmlrpc_read_string_lp(env.Get(), m_value, &length, &text);
    if (env.Failed())
        return std::nullopt;
    // The library hands over a copy of its own, freed here once taken.
    const std::unique_ptr<char, decltype(&std::free)> copy(const_cast<char*>(text), &std::free);
    return std::string(text, length);
}
