#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xmlrpc-c/base.h>

class XmlRpcEnv;

// Holds one reference to an xmlrpc-c value and drops it when it goes; moved, never copied.
// The builders and readers leave a fault in `env` and return an empty value or nothing; given an
// `env` that holds a fault already, they do nothing, so a chain of steps checks once at its end.
class XmlRpcValue
{
public:
    XmlRpcValue() = default;
    // Takes over a reference the caller owns (null allowed).
    explicit XmlRpcValue(xmlrpc_value* owned) : m_value(owned) {}
    ~XmlRpcValue();
    XmlRpcValue(XmlRpcValue&& other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    XmlRpcValue& operator=(XmlRpcValue&& other) noexcept;
    XmlRpcValue(const XmlRpcValue&) = delete;
    XmlRpcValue& operator=(const XmlRpcValue&) = delete;

    xmlrpc_value* Get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

    static XmlRpcValue String(XmlRpcEnv& env, std::string_view utf8);
    static XmlRpcValue Array(XmlRpcEnv& env);
    static XmlRpcValue Int(XmlRpcEnv& env, int value);
    static XmlRpcValue StringArray(XmlRpcEnv& env, const std::vector<std::string>& items);
    // A struct of string members in the given order.
    static XmlRpcValue StringStruct(XmlRpcEnv& env,
                                    const std::vector<std::pair<std::string, std::string>>& members);

    // Appends `item` to this array (the array takes its own reference).
    void Append(XmlRpcEnv& env, const XmlRpcValue& item);
    // The member of this struct, or an empty value when it has none (no fault then).
    XmlRpcValue Member(XmlRpcEnv& env, const char* name) const;
    // This value as a string; nothing (and a fault) when it is not one.
    std::optional<std::string> ReadString(XmlRpcEnv& env) const;

private:
    xmlrpc_value* m_value = nullptr;
};
