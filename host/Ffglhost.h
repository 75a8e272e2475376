// The ffglhost command as a library: "info" lists a plug-in's identity, capabilities and
// parameters; "render" drives an effect headlessly in the real host call order and writes one
// PNG per frame, checking the GL state contract after every call of 17, 18 and 19.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace host {

// Exit statuses of ffglhost.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // the plug-in failed (load, instantiate, process, contract)
constexpr int kExitBadInput = 2;  // bad command line, missing file, unknown parameter or label

struct RenderOptions {
    std::string plugin;
    std::string input = "synthetic:dancer";
    std::string outDir;
    int width = 0, height = 0;  // 0: the input's own size, or the default for synthetic input
    int frames = 30;
    double fps = 30.0;
    std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
    double bpm = 120.0;
    int pad = 0;
    bool strict = false;
};

int RunInfo(const std::string& pluginPath, std::ostream& out, std::ostream& err);
int RunRender(const RenderOptions& options, std::ostream& out, std::ostream& err);
// Parses argv and runs the chosen command.
int FfglhostMain(int argc, char** argv);

}  // namespace host
