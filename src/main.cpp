/*
 * Passes the program's arguments and exit status through process_entry.
 */
#include "src/lib/app.h"

int main(int argc, char** argv) { return casewarden::process_entry(argc, argv); }
