// What a run leaves in a directory while a copy takes its file's name, and
// how a later run knows it and finishes the job, should the first one have
// been stopped there (a kill, a crash, a power cut).
//
// A copy that takes its file's name first gets a working name of its own:
// one that no other run, and no other copy of this run, uses.  The name
// itself says everything a later run must know, so that nothing else has
// to be written per file: the run that made it (to tell whether it still
// runs), the file it is for (by a hash of that name), a hash of who the two
// files are (their lasting identities, which no file that takes a freed
// inode number shares) and the stamp and lengths that both had when the
// copy was made (to tell whether anyone wrote either of them since).
//
// In a directory that another user may write (see dos::othersmaywrite()),
// anyone can make a name of that shape, and no such name is taken on its
// word: there both hashes are keyed with the user's own key (see
// dos::secret()), and the name carries a tag besides, a keyed hash of all
// that it says and of the directory it is in.  Only the user's runs can
// make a tag that holds; a name that holds one but stands for other files
// (a tag copied onto a file of the other user's, or onto a link to one of
// the user's own) fails the hash of who the files are, which only the
// kernel's identities of the two files make.  Where the user has no key
// (no home that could keep one), such a name says nothing to a later run,
// and whatever bears it there stays.
#pragma once

#include <cstddef>

#include "dos/dos.hpp"

// Room for a working name and its NUL; every working name fits a
// component of 255 bytes.
enum { worknamemax = 224 };

// Writes into `w` (worknamemax bytes) a working name for the copy `df` of
// the file `name` of the directory `dir`, open as `sf`: `copied` is the
// length of the source that the copy was made of, `made` the length of
// the copy, and `stamp` the stamp that both bear.  The name is new for
// every call.  True when it tells a later run who the two files are;
// false where the file system gives them no lasting identity, or where
// others may write `dir` and the user has no key: then a later run leaves
// whatever bears that name as anybody's.
bool workname(char* w, int dir, const char* name, int sf, int df, long long copied, long long made,
              const dos::ftime& stamp);

// Writes into `w` (worknamemax bytes) a working name for a copy of the
// file `name` of `dir` that is made under that name from the start and
// renamed over the file once complete, where the file system makes no
// files without a name.  The name is new for every call, and says which
// run made it and, by a hash, for which file; where others may write
// `dir`, with a tag as above.
void copyname(char* w, int dir, const char* name);

// Whether `name` has the shape of a working name (of either kind).
bool isworkname(const char* name);

// Whether the run that made the working name `name` may still run.
bool workalive(const char* name);

// Finishes in `dir` what runs that were stopped there left under working
// names, once for each directory in a run (later calls for the same
// directory do nothing).  Such a name is dealt with only where the run
// that made it has surely ended, the two files it names are still the
// ones it says (by their lasting identities), and both have the same
// owner; where others may write `dir`, only where its tag holds besides,
// and a swap back only of files of one name each.  Then, while the copy
// waits beside the file, the copy goes; after the two were swapped, the
// old file goes where nobody wrote it since, and takes its name back
// where only it was written.  The run first takes the name for its own,
// by a rename to a working name of its own that fails where another run
// took it first: of two runs that finish one name at once, one does, and
// nothing that anyone else holds (a lock, the file open) keeps it from
// it.  Whatever else bears a working name stays as it is: a name that
// does not say who the files are, a file that is not the one it says,
// one of another owner, and an old file and a copy that were both written
// after the swap (then both are kept, the old one under the working
// name).  A name whose tag does not hold costs no more than any other
// name of the directory.  Nothing here counts as a failure of the run.
//
// A copy that bears a name of copyname()'s, left by a run that surely
// ended, never took its file's name: it goes where that file is there
// under its name, and the copy is of one name and the user's own (see
// dos::ownalone()).  Otherwise it may be all that is left of the file, or
// somebody else's, and it stays.
void tidy(int dir);
