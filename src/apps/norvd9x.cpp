// Entry point of norvd9x, the pseudo-service build.
#include "process/options.h"
#include "process/startup.h"

int main(int argc, char** argv) { return norvd_main(argc, argv, BUILD_NORVD9X); }
