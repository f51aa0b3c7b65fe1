/*
 * Defines the usage text and the extra help word that help() reads on a POSIX host; the header's
 * extern declarations give these constants external linkage, without which help.cpp could not link
 * to them.
 */
#include "help.hpp"

// Null makes help() skip its scan of all arguments: `unctrlz a /?` has argc 3, so it returns -1
// and `/?` stays a file specification, here a valid path pattern.
const char* const hostword = nullptr;

// Written by fputs() as it stands, so every line, the last too, carries its own newline.
const char usage[] =
    "Usage: unctrlz FILESPEC...\n"
    "Rewrites each plain file that a specification names without its Ctrl-Z\n"
    "(0x1A) bytes, keeping its name and time stamp.  A success prints nothing;\n"
    "each failure is told on standard error: unctrlz: NAME: REASON\n"
    "A specification is an optional directory and a name that may hold the\n"
    "wildcards * and ?, matched as DOS does, regardless of case.  Quote it so\n"
    "that the shell leaves it alone: unctrlz 'DOCS/*.TXT' LETTER.TXT\n"
    "A file named like an option is reached as ./--help or ./-h.\n"
    "Exit status ($?): 0 when every specification matched a file and every\n"
    "matched file is now without 0x1A, else 1.\n"
    "unctrlz --help (or -h) shows this, unctrlz --version the version.\n"
    "Manual: man unctrlz\n";
