#pragma once

#include <string>
#include <vector>

// The update servers the launcher's configuration lists by name, and the one the player chose.
// The choice is only stored and shown again; it does not steer the patch run.
class UpdateServerChoice
{
public:
    struct List
    {
        std::vector<std::string> names; // GBK bytes, in configuration order, empty names kept
        int selected = -1;              // -1: no server chosen
        bool noServer = true;           // drives the red label
    };

    enum class SaveResult
    {
        NoChoice, // nothing shown: the dialog must stay open
        Saved,    // the first server of that name was stored
        NotFound, // no server has that name (any more): nothing written, the dialog closes
    };

    static List Fill();
    // `shownName` is the GBK text the list displays.
    static SaveResult Save(const std::string& shownName);
};
