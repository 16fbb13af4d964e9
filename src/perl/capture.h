// The interpreter's error output while the script is parsed and its main
// body runs: standard error is read back through a pipe and each line is
// logged as a "Perl error".
#pragma once

void handle_perlerr_start();
// Puts standard error back and lets the reader finish the lines it has.
void handle_perlerr_stop();
