// Failures, told on the standard error in one line each, as the Unix tools
// tell theirs: `unctrlz: NAME: REASON`.  A success says nothing.
#pragma once

#include <string>
#include <string_view>

// The program's own reasons for a failure, beside the system's (errno
// values, which are positive, and the layer's dos::enmfile).
enum why : int {
    changed = -1,  // the file changed while its copy was made or waited
    writer = -2,   // another program writes it, or opened it to write
    working = -3,  // a working file that an earlier run kept
    oldname = -4,  // the old fixed working name
    kept = -5,     // both the old file and its copy were written after the swap
    copykept = -6, // the copy could not take the name, nor go
};

// `name` as it stands where a terminal shows it on one line as it is (well
// formed UTF-8 without control characters); else quoted as a POSIX shell
// reads it back, every control character and every byte that is not part
// of UTF-8 written as $'\n' or $'\302' (the way coreutils quote names), so
// that one failure stays one line.
std::string quotename(std::string_view name);

// The words for `why` (an errno value or a reason above) about the file
// `name`: the working name `work`, in the directory of `name`, under
// which an old file or a copy was kept, goes into those of `kept` and
// `copykept`.
std::string reason(int why, std::string_view name, std::string_view work);

// Tells that `name` (the argument as typed where it matched nothing,
// else the file as found) failed for `why`; `work` as for reason().  -1,
// for the caller to return.  errno is as it was.
int fail(const char* name, int why, const char* work = "");

// Tells that `name` failed as the last call of the layer left errno: -1.
int fail(const char* name);
