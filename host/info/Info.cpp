// ffglhost info: the plug-in's identity, capabilities and parameter table (with each
// parameter's group), as a host reads them before it makes an instance.
#include "host/cli/Ffglhost.h"

#include "host/client/PluginClient.h"
#include "host/client/PluginSetup.h"

#include <algorithm>
#include <ostream>

namespace host {
namespace {

// RunInfo opens the plug-in, prints its description as labelled lines, then lays the parameters
// out as a table and deinitialises the client. The table is built in two passes, because a
// column's width is known only once all its cells exist. The helpers here add words to raw
// numbers: an option's label beside a default equal to its value, and a name for a capability
// code.
std::string DefaultText(const ParamInfo& p) {
    for (const auto& o : p.options)
        if (o.value == p.defaultValue) return Num(p.defaultValue) + " " + Quoted(o.label);
    return Num(p.defaultValue);
}

// An unknown code still gets a word, and RunInfo prints the number beside it, so it can be told
// apart.
const char* CapabilityName(FFUInt32 code) {
    switch (code) {
        case FF_CAP_SET_TIME: return "set time";
        case FF_CAP_MINIMUM_INPUT_FRAMES: return "minimum inputs";
        case FF_CAP_MAXIMUM_INPUT_FRAMES: return "maximum inputs";
        case FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION: return "top-left texture orientation";
        default: return "capability";
    }
}

}  // namespace

int RunInfo(const std::string& pluginPath, std::ostream& out, std::ostream& err) {
    PluginClient client;
    PluginDescription desc;
    // On failure the status from OpenPlugin becomes the exit code, and nothing has been written to
    // out yet.
    const int status = OpenPlugin(pluginPath, &client, &desc, err);
    if (status != kExitOk) return status;

    out << "File:            " << pluginPath << "\n";
    out << "Name:            " << desc.name << "\n";
    out << "Unique ID:       " << desc.uniqueId << "\n";
    out << "Type:            " << PluginTypeName(desc.type) << " (" << desc.type << ")\n";
    out << "FFGL API:        " << desc.apiMajor << "." << desc.apiMinor << "\n";
    // Without extended information the description and about lines are left out altogether, and
    // the version line says why.
    if (desc.hasExtendedInfo) {
        out << "Version:         " << desc.versionMajor << "." << desc.versionMinor << "\n";
        out << "Description:     " << desc.description << "\n";
        out << "About:           " << desc.about << "\n";
    } else {
        out << "Version:         (no extended information)\n";
    }
    out << "SetLogCallback:  " << (client.HasSetLogCallback() ? "exported" : "not exported") << "\n";
    out << "Capabilities:   ";
    // The first entry's leading space completes the 17-character label column; later entries are
    // separated by a comma.
    for (size_t i = 0; i < desc.capabilities.size(); ++i)
        out << (i ? ", " : " ") << CapabilityName(desc.capabilities[i].code) << " (" << desc.capabilities[i].code
            << ") = " << desc.capabilities[i].answer;
    out << "\n";
    out << "Parameters:      " << desc.params.size() << "\n";

    // One row per parameter, columns padded to their widest cell.
    std::vector<std::vector<std::string>> rows;
    // The headings are an ordinary first row, so they count towards the widths, and rows[0] exists
    // even for a plug-in without parameters.
    rows.push_back({"index", "name", "display name", "group", "kind", "range", "default", "options"});
    for (const auto& p : desc.params) {
        // Each row needs the same eight cells as the headings, since widths is sized from them. An
        // option parameter shows no range, as its values are listed in the last column.
        rows.push_back({std::to_string(p.index), p.name, p.displayName.empty() ? "-" : p.displayName,
                        p.group.empty() ? "-" : p.group, ParamKindName(p.type),
                        p.type == FF_TYPE_OPTION || !p.hasRange ? "-" : Num(p.min) + " .. " + Num(p.max),
                        DefaultText(p), p.options.empty() ? "" : OptionList(p)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], r[c].size());
    for (const auto& r : rows) {
        std::string line = " ";
        for (size_t c = 0; c < r.size(); ++c) {
            line += " " + r[c];
            // The cell is filled to its column width plus one, and the next cell brings its own
            // space, giving a gap of two. "Gain" in a column 12 wide gets 12 - 4 + 1 = 9 spaces
            // here. The last column is not padded.
            if (c + 1 < r.size()) line += std::string(widths[c] - r[c].size() + 1, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
    // Reached only after a successful open; the early return above skips it.
    client.Deinitialise();
    return kExitOk;
}

}  // namespace host
