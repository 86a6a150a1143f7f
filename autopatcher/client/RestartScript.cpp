#include "autopatcher/client/RestartScript.h"

#include <algorithm>

#include "autopatcher/client/InstallTree.h"
#include "autopatcher/support/TempFile.h"

namespace autopatcher {

void RestartScript::AddStaged(const std::string& absolutePath)
{
    if (std::find(m_staged.begin(), m_staged.end(), absolutePath) == m_staged.end())
        m_staged.push_back(absolutePath);
}

std::string RestartScript::Quote(std::string_view text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool RestartScript::IsSafeProgram(std::string_view program)
{
    if (program.empty())
        return false;
    return std::none_of(program.begin(), program.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '$' || c == '`';
    });
}

std::string RestartScript::Text(const std::string& restartProgram) const
{
    std::string text = "#Sleep 1000\n";
    for (const std::string& path : m_staged) {
#ifdef _WIN32
        // Windows' rename cannot replace a file: the old one goes first, the target is a bare name.
        const std::string name = path.substr(path.find_last_of("\\/") + 1);
        text += "del /q \"" + path + "\"\n";
        text += "rename \"" + path + InstallTree::kStagedSuffix + "\" \"" + name + "\"\n";
#else
        // One rename per file, which replaces the target in one step: a run killed at any point
        // leaves the old file or the new one, and a second run finds no source for what is in
        // place and changes nothing.
        text += "mv -f " + Quote(path + InstallTree::kStagedSuffix) + " " + Quote(path) + "\n";
#endif
    }
    text += "#CreateProcess \"" + restartProgram + "\"\n";
    text += "#DeleteThisFile\n";
    return text;
}

platform::Status RestartScript::Write(const std::string& path, const std::string& restartProgram) const
{
    TempFile temp;
    if (auto created = temp.Create(path); !created)
        return created;
    const std::string text = Text(restartProgram);
    temp.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto finished = temp.Finish(true); !finished)
        return finished;
    return temp.CommitAs(path);
}

} // namespace autopatcher
