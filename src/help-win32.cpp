#include "help.hpp"

// No Windows file name can hold `?`, so `/?` names no file: cmd's own
// commands answer it wherever it stands (`copy a b /?`).
const char* const hostword = "/?";

const char usage[] =
    "Usage: unctrlz FILESPEC...\n"
    "Rewrites each plain file that a specification names without its Ctrl-Z\n"
    "(0x1A) bytes, keeping its name and time stamp.  A success prints nothing;\n"
    "each failure is told on standard error: unctrlz: NAME: REASON\n"
    "A specification is an optional drive and directory and a name that may hold\n"
    "the wildcards * and ?, matched as DOS does, regardless of case.  Put one\n"
    "with blanks in double quotes: unctrlz B:\\LETTERS\\T*.TXT \"My Notes\\*.txt\"\n"
    "A file named like an option is reached as .\\--help or .\\-h.\n"
    "Exit status (%ERRORLEVEL%): 0 when every specification matched a file and\n"
    "every matched file is now without 0x1A, else 1.\n"
    "unctrlz /? (or --help, -h) shows this, unctrlz --version the version.\n"
    "Manual: the text file that comes with unctrlz.exe.\n";
