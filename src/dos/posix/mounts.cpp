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

// The program that serves the mount of the device `major`:`minor` if
// `line` of /proc/self/mountinfo is that mount's, else "".  Its fields:
// the mount's id, its parent's, the device, the root, the mount point, its
// options, optional fields up to a lone "-", then the type ("fuse.NAME",
// or "fuse" where the mount was made without a subtype, and then its
// source names the program) and the source.
std::string served(char* line, unsigned major, unsigned minor) {
    char* save = nullptr;
    const char* f[3] = {};
    for (int i = 0; i < 3; ++i)
        if ((f[i] = ::strtok_r(i == 0 ? line : nullptr, " \n", &save)) == nullptr) return "";
    unsigned ma, mi;
    char end;
    if (std::sscanf(f[2], "%u:%u%c", &ma, &mi, &end) != 2 || ma != major || mi != minor) return "";
    const char* p;
    while ((p = ::strtok_r(nullptr, " \n", &save)) != nullptr && std::strcmp(p, "-") != 0) {
    }
    const char* type = ::strtok_r(nullptr, " \n", &save);
    const char* source = ::strtok_r(nullptr, " \n", &save);
    if (type == nullptr) return "";
    if (std::strncmp(type, "fuse.", 5) == 0) return type + 5;
    return std::strcmp(type, "fuse") == 0 && source != nullptr ? source : "";
}

std::string served(dev_t dev) {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return "";
    char* line = nullptr;
    std::size_t size = 0;
    std::string name;
    while (name.empty() && ::getline(&line, &size, f) > 0) name = served(line, major(dev), minor(dev));
    std::free(line);
    (void)std::fclose(f);
    return name;
}

}  // namespace

const std::string& fuseserver(int fd, dev_t dev) {
    // The answer for the device last asked about: the files of a run
    // mostly share one.  The mounts are read only for a FUSE file system.
    static dev_t lastdev;
    static bool lastknown = false;
    static std::string last;
    if (lastknown && lastdev == dev) return last;
    struct statfs sf;
    const bool fuse = ::fstatfs(fd, &sf) == 0 &&
                      (static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFUL) == FUSE_SUPER_MAGIC;
    last = fuse ? served(dev) : "";
    lastdev = dev;
    lastknown = true;
    return last;
}

bool smbnetfs(int fd, dev_t dev) { return fuseserver(fd, dev) == "smbnetfs"; }

}  // namespace host
}  // namespace dos
