// What every ffglhost command does before it draws: load the plug-in and ask it what a host
// asks, and turn the user's --set texts into parameter indices and values. Small text helpers
// shared by the commands live here too.
#pragma once

#include "host/client/PluginClient.h"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A --set resolved against the plug-in's parameter table.
struct ResolvedSet {
    FFUInt32 index;
    float value;
    double seconds;  // sent before the first frame at or after this time (0: before frame 0)
};

// A timed --set is due at a frame whose time is this close below it (frame / fps is rounded).
constexpr double kSetTimeSlack = 1e-6;

// Loads the plug-in and runs the host's opening queries (34, then 0, 13, 10, 4 and the
// per-parameter calls). Returns an exit status, kExitOk when everything answered; on failure
// the reason is written to err.
int OpenPlugin(const std::string& path, PluginClient* client, PluginDescription* desc, std::ostream& err);

// A parameter by its name or its display name (as info lists them), or null.
const ParamInfo* FindParameter(const PluginDescription& desc, const std::string& name);
// "unknown parameter "NAME" (valid: Palette, Leaf Size, ...)": the names a user sees.
std::string UnknownParameter(const PluginDescription& desc, const std::string& name);

// Finds each NAME=VALUE[@SECONDS] parameter by name or display name and turns its value into
// the float the plug-in takes: an option by its label (in any case) or its index, anything
// else as a number, refused outside the parameter's range.
bool ResolveSets(const PluginDescription& desc, const std::vector<std::pair<std::string, std::string>>& sets,
                 std::vector<ResolvedSet>* out, std::string* error);

// Whole-text number parsing: false on anything but a finite number (in [lo, hi] for integers).
bool ParseFloat(const std::string& text, float* out);
bool ParseInt(const std::string& text, long long lo, long long hi, long long* out);

std::string Num(float v);                                   // %g
std::string Quoted(const std::string& s);                   // "s"
std::string OptionList(const ParamInfo& p);                 // 0 "Olive", 1 "Spring", ...
std::string Counted(long long n, const std::string& noun);  // "1 frame", "2 frames"

}  // namespace host
