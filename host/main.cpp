// ffglhost: the reference host's command line (see host/Ffglhost.h).
#include "host/Ffglhost.h"

int main(int argc, char** argv) { return host::FfglhostMain(argc, argv); }
