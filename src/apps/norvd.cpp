// Entry point of norvd, the console build with service support.
#include "process/options.h"
#include "process/startup.h"

int main(int argc, char** argv) { return norvd_main(argc, argv, BUILD_NORVD); }
