// The program start shared by norvd and norvd9x.
#pragma once

// The process entry of both builds (build is a norvd_build); main returns
// its result.
int norvd_main(int argc, char** argv, int build);
// The start after the service check: options, configuration, managers.
// The NT service main runs it with the stored argument list.
int norvd_start(int argc, char** argv, int build);
