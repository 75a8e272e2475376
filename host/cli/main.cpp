// ffglhost: the reference host's command line (see host/cli/Ffglhost.h).
#include "host/cli/Ffglhost.h"

int main(int argc, char** argv) { return host::FfglhostMain(argc, argv); }
