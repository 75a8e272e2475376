// Opening a plug-in and resolving --set values (see PluginSetup.h).
#include "host/client/PluginSetup.h"

#include "host/cli/Ffglhost.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace host {
namespace {

// Takes a command from a plug-in path and the user's texts to a loaded, described plug-in and a
// list of values ready to send. OpenPlugin fills the description that ResolveSets and the
// parameter lookups read, so it has to succeed first. ResolveSets splits off the time, finds the
// parameter, then reads the value as an option, a switch word or a number. The lookups return
// pointers into the description, which hold only while its lists stay unchanged.
bool PluginFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    // Equal lengths keep b[i] in range below. The casts there matter because tolower is undefined
    // for a negative char.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An option by its label: typed as listed, or else in another case ("frost" for "Frost").
// The exact spelling goes first, should a plug-in have labels that differ only in case.
const ParamOptionEntry* FindOption(const ParamInfo& param, const std::string& label) {
    for (const auto& o : param.options)
        if (o.label == label) return &o;
    for (const auto& o : param.options)
        if (SameIgnoringCase(o.label, label)) return &o;
    return nullptr;
}

}  // namespace

const ParamInfo* FindParameter(const PluginDescription& desc, const std::string& name) {
    // A full pass over the names comes first, so a name wins over an equal display name even on an
    // earlier parameter.
    for (const auto& p : desc.params)
        if (p.name == name) return &p;
    for (const auto& p : desc.params)
        if (!p.displayName.empty() && p.displayName == name) return &p;
    return nullptr;
}

std::string UnknownParameter(const PluginDescription& desc, const std::string& name) {
    std::string valid;
    for (const auto& p : desc.params)
        valid += (valid.empty() ? "" : ", ") + (p.displayName.empty() ? p.name : p.displayName);
    return "unknown parameter " + Quoted(name) + " (valid: " + valid + ")";
}

std::string Num(float v) {
    char buf[32];
    // %g keeps at most six significant digits, so 0.1f prints as 0.1, and even a long result such
    // as -1.17549e-38 fits the buffer.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string Counted(long long n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string OptionList(const ParamInfo& p) {
    std::string list;
    for (size_t e = 0; e < p.options.size(); ++e) {
        if (e) list += ", ";
        list += Num(p.options[e].value) + " " + Quoted(p.options[e].label);
    }
    return list;
}

bool ParseFloat(const std::string& text, float* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // Refuses text without a number, trailing characters ("1.5x"), and "inf" or "nan"; "1e50"
    // overflows a float to infinity and is refused too. The output is written only on success.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // strtoll returns the nearest long long limit on overflow, so a huge number fails the range
    // check whenever lo and hi lie inside those limits.
    if (end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int OpenPlugin(const std::string& path, PluginClient* client, PluginDescription* desc, std::ostream& err) {
    // Tested apart from loading so that a wrong path exits as bad input, while a file that will
    // not load exits as a failure.
    if (!PluginFileExists(path)) {
        err << "ffglhost: plug-in file " << path << " does not exist\n";
        return kExitBadInput;
    }
    std::string why;
    if (!client->Load(path, &why)) {
        err << "ffglhost: cannot load plug-in " << path << ": " << why << "\n";
        return kExitFailure;
    }
    if (!client->Initialise()) {
        err << "ffglhost: plug-in " << path << " failed to initialise (code 34)\n";
        return kExitFailure;
    }
    if (!client->Describe(desc, &why)) {
        err << "ffglhost: plug-in " << path << ": " << why << "\n";
        // Code 34 has succeeded by now, so this exit must undo it. After kExitOk that duty passes
        // to the caller.
        client->Deinitialise();
        return kExitFailure;
    }
    return kExitOk;
}

bool ResolveSets(const PluginDescription& desc, const std::vector<std::pair<std::string, std::string>>& sets,
                 std::vector<ResolvedSet>* out, std::string* error) {
    // Results are appended in the order given and duplicates are kept. On an error, the entries
    // resolved so far remain in the output.
    for (const auto& [name, setText] : sets) {
        // NAME=VALUE@SECONDS: a change at that time, sent before the first frame at or after it.
        std::string value = setText;
        double seconds = 0.0;
        // The last @ splits the text, so "A@B@2" means the value "A@B" at 2 seconds.
        const size_t at = setText.rfind('@');
        float when = 0.0f;
        if (at != std::string::npos) {
            if (!ParseFloat(setText.substr(at + 1), &when) || when < 0.0f) {
                *error = "bad time in --set " + Quoted(name + "=" + setText) +
                         " (expected NAME=VALUE@SECONDS, seconds a number >= 0)";
                return false;
            }
            value = setText.substr(0, at);
            // Read again as a double because a float is too coarse: 1000.1 would become about
            // 1000.09998, an error larger than kSetTimeSlack.
            seconds = std::strtod(setText.substr(at + 1).c_str(), nullptr);
        }
        const ParamInfo* param = FindParameter(desc, name);
        if (!param) {
            *error = UnknownParameter(desc, name);
            return false;
        }
        if (param->type == FF_TYPE_OPTION) {
            const ParamOptionEntry* chosen = FindOption(*param, value);
            // A position counts only when no label matches, so an option labelled "2" wins over
            // the third entry. With three options, 0 to 2 are accepted.
            long long index = 0;
            if (!chosen && !param->options.empty() &&
                ParseInt(value, 0, static_cast<long long>(param->options.size()) - 1, &index))
                chosen = &param->options[static_cast<size_t>(index)];
            if (!chosen) {
                *error = Quoted(value) + " is not an option of " + param->name + " (valid: " + OptionList(*param) + ")";
                return false;
            }
            // Sends the option's own value, which need not equal its position, and skips the
            // number parsing and range check below.
            out->push_back({param->index, chosen->value, seconds});
            continue;
        }
        // The switch words are matched in lower case only; other text for a boolean, such as "1",
        // is parsed as a number.
        float v = 0.0f;
        if (param->type == FF_TYPE_BOOLEAN && (value == "on" || value == "true"))
            v = 1.0f;
        else if (param->type == FF_TYPE_BOOLEAN && (value == "off" || value == "false"))
            v = 0.0f;
        else if (!ParseFloat(value, &v)) {
            *error = "value " + Quoted(value) + " for " + param->name + " is not a number";
            return false;
        }
        // A plug-in may take a value out of its range without a word and clamp it, or not:
        // the user hears of it here instead of guessing from the picture.
        if (param->hasRange && (v < std::min(param->min, param->max) || v > std::max(param->min, param->max))) {
            *error = name + "=" + setText + " is out of range (" + Num(param->min) + " to " + Num(param->max) + ")";
            return false;
        }
        // Both ends of the range are allowed and min may exceed max: for a range of 1 to 0, 0.25
        // gets here and 1.5 does not. Without a range, any finite number passes.
        out->push_back({param->index, v, seconds});
    }
    return true;
}

}  // namespace host
