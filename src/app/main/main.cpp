/*
 * Hands the process arguments to the launcher and returns its status.
 */
#include "app/Launcher.h"

int main(int argc, char** argv) { return murmly::runMurmly(argc, argv); }
