// The answers to a request for help or for the version: the one thing that
// the program prints.
#pragma once

// Where the arguments after the program's name are only `--help` or `-h`,
// or where any of them is this host's own word for help, prints the usage
// to standard output; where they are only `--version`, the program's name
// and version.  Returns the exit status then: 0, or 1 where the text could
// not be written.  Returns -1 for any other arguments, which are file
// specifications; so is each of the other words beside others, and a file
// of such a name is reached through its directory (`./--help`).
int help(int argc, char** argv);

// The usage, written for this host's paths and shell.
extern const char usage[];

// This host's own word for help besides `--help` and `-h`, which names no
// file there and so asks for help wherever it stands, or null.
extern const char* const hostword;
