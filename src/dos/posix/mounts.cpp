// What a mount says of its file system where the type that fstatfs()
// gives does not: which program serves a FUSE mount, as the kernel's list
// of the process's mounts names it.
#include "dos/posix/host.hpp"

#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dos {
namespace host {

namespace {

// Whether the line of /proc/self/mountinfo `line` is that of a mount of
// the device `major`:`minor` served by smbnetfs.  Its fields: the mount's
// id, its parent's, the device, the root, the mount point, its options,
// optional fields up to a lone "-", then the type ("fuse.smbnetfs", or
// "fuse" where the mount was made without a subtype) and the source.
bool served(char* line, unsigned major, unsigned minor) {
    char* save = nullptr;
    const char* f[3] = {};
    for (int i = 0; i < 3; ++i)
        if ((f[i] = ::strtok_r(i == 0 ? line : nullptr, " \n", &save)) == nullptr) return false;
    unsigned ma, mi;
    char end;
    if (std::sscanf(f[2], "%u:%u%c", &ma, &mi, &end) != 2 || ma != major || mi != minor) return false;
    const char* p;
    while ((p = ::strtok_r(nullptr, " \n", &save)) != nullptr && std::strcmp(p, "-") != 0) {
    }
    const char* type = ::strtok_r(nullptr, " \n", &save);
    const char* source = ::strtok_r(nullptr, " \n", &save);
    if (type == nullptr) return false;
    return std::strcmp(type, "fuse.smbnetfs") == 0 ||
           (std::strcmp(type, "fuse") == 0 && source != nullptr && std::strcmp(source, "smbnetfs") == 0);
}

bool served(dev_t dev) {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return false;
    char* line = nullptr;
    std::size_t size = 0;
    bool is = false;
    while (!is && ::getline(&line, &size, f) > 0) is = served(line, major(dev), minor(dev));
    std::free(line);
    (void)std::fclose(f);
    return is;
}

}  // namespace

bool smbnetfs(int fd, dev_t dev) {
    // The answer for the device last asked about: the files of a run
    // mostly share one.
    static dev_t lastdev;
    static bool lastknown = false, last = false;
    if (lastknown && lastdev == dev) return last;
    // The mounts are read only for a FUSE file system.  One that cannot
    // be told apart is taken for another.
    struct statfs sf;
    last = ::fstatfs(fd, &sf) == 0 && static_cast<unsigned long>(sf.f_type) == FUSE_SUPER_MAGIC &&
           served(dev);
    lastdev = dev;
    lastknown = true;
    return last;
}

}  // namespace host
}  // namespace dos
