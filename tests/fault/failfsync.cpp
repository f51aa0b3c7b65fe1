// Preloaded into the executable by a test: a flush of a regular file of
// exactly $FAILFSYNC_SIZE bytes fails with EIO, from whichever thread it
// comes, so that one chosen copy of a group meets a failing disk.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
    static const char* fail = std::getenv("FAILFSYNC_SIZE");
    struct stat st;
    if (fail != nullptr && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long>(st.st_size) == std::strtoul(fail, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
