/*
 * Hands the arguments to run_cli and returns its result as exit status.
 */
#include "cli.h"

int main(int argc, char** argv) { return qnl::run_cli(argc, argv); }
