// The per-file routine: rewrite one file in place without its 0x1A bytes.
#pragma once

#include <cstddef>

// Places the `l` bytes of `buf` into `buf2` without their 0x1A bytes, in
// order, and returns how many it placed (never more than `l`).  `buf2` must
// hold `l` bytes and may not overlap `buf`.
std::size_t strip(const char* buf, std::size_t l, char* buf2);

// Rewrites the regular file `fname` without its 0x1A bytes, keeping its
// name, its stamp, its owner, group, permission bits and extended
// attributes.  The file is read up to its first 0x1A first; a file without
// any is left exactly as it is.  Otherwise the copy is built in the
// working file `utodc` beside it (sharing the unchanged blocks before the
// first 0x1A with the file, where the file system can) and takes the
// file's name in one atomic step once it is complete and on stable
// storage.  0 when the file is now without 0x1A (rewritten, or it had
// none); -1 when it was left as it was (it could not be read or replaced,
// it is read-only, it changed while it was copied, a `utodc` is in the way,
// or it is `utodc` itself).  No working file of its own outlives the call.
int dtou(const char* fname);
