// A script of result sets for the motion detector, so that tests can make it report exactly what
// they need: any result word, no entries, entries with chosen values. With KESTRUM_IVS_SCRIPT naming
// a script file, every detector channel hands out the script's sets in order, one for each frame
// that reaches it, in place of its own analysis; once the script is used up the channel hands out
// nothing more, and its gets end with the no-data status.
//
// One result set per line: the result word, then, after a colon, its entries separated by
// semicolons, each four whole numbers (left top right bottom). Blank lines and lines starting with
// '#' are skipped.
//
//     1                       result word 1, no entries
//     1: 10 20 30 40; 50 60 70 80
//     2: 1 2 3 4              result word 2, one entry
#pragma once

#include <kestrum/kestrum_ivs.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct ScriptedResultSet {
    int32_t result = 0;
    std::vector<IvsRegion> regions;  // at most KESTRUM_IVS_MAX_REGIONS
};

struct IvsScriptParse {
    std::vector<ScriptedResultSet> sets;
    std::string error;  // empty when the text parsed; else names the line and what is wrong
};

IvsScriptParse parse_ivs_script(std::string_view text);

}  // namespace kestrum
