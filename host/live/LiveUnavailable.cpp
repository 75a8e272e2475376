// ffglhost live where the host was built without a window library: the command says so.
#include "host/cli/Ffglhost.h"

#include <ostream>

namespace host {

int RunLive(const LiveOptions&, std::ostream&, std::ostream& err) {
    err << "ffglhost: this build has no live window (it was built without GLFW); ffglhost render draws to files\n";
    return kExitBadInput;
}

}  // namespace host
