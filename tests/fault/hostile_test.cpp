// Hostile and odd inputs, as a table: each case builds its directory,
// names what it names, and expects its exit status; then only the files
// it says are rewritten may differ, and each of them only in its bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using strings = std::vector<std::string>;

// The setups that hand a file to this user read uid and gid from here, and the test runs the
// program as the same value, so the file's owner and the caller agree.
const t::as nobody{65534, 65534, true};

// Throws instead of asserting: gtest's ASSERT macros need a function that returns void, and the
// setups return a Fixture. An exception ends the case as failed before the program is run.
void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file of the fixture: its bytes (with 0x1A where it is to be
// rewritten) and a stamp of long ago.
void file(const std::string& path, const std::string& bytes) {
    t::put(path, bytes);
    // The stamp comes after the bytes, because writing them sets the modification time to now.
    t::stamp(path, 1000000000, 0, 981173106, 123456789);
}

// Directories below `dir`, and a file `name` in the last one, so that the
// path from `dir` to the file is `length` bytes long.  Made by handles:
// the whole path may be longer than the host takes.  Returns that path.
std::string deep(const std::string& dir, std::size_t length, const std::string& name,
                 const std::string& bytes) {
    // For 4095 bytes and the name `F.TXT`, 4090 bytes are left for directories: twenty components
    // of 200 with their slashes take 4020, and a last one of 69 with its slash takes the other 70.
    // `length` must not be below the name's size, since the subtraction is unsigned.
    std::string rel;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    must(fd >= 0, "open " + dir);
    std::size_t left = length - name.size();
    for (int level = 0; left > 1; ++level) {
        // A component takes its own size plus a slash. The bound is 202 so that a single byte is
        // never left over, which could not hold a name and its slash: at 202 the component is 201
        // long and ends the path, at 203 it is 200 long and leaves 2 for one letter and a slash.
        std::string comp(left > 202 ? 200 : left - 1, static_cast<char>('a' + level % 26));
        left -= comp.size() + 1;
        must(::mkdirat(fd, comp.c_str(), 0755) == 0, "mkdirat");
        int sub = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY);
        must(sub >= 0, "openat");
        ::close(fd);
        // The handle moves down with each level, so each call passes a single component and the
        // host's limit on whole paths is not met.
        fd = sub;
        rel += comp + "/";
    }
    int ff = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    must(ff >= 0, "create");
    must(::write(ff, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    // The same times as file() gives, but set through the handle, as the path may be too long to
    // use. They must follow the write, which would move the modification time.
    struct timespec ts[2] = {{1000000000, 0}, {981173106, 123456789}};
    must(::futimens(ff, ts) == 0, "futimens");
    ::close(ff);
    ::close(fd);
    return rel + name;
}

// What a setup hands to the test. Each path in `rewritten` must be a key of the snapshot and its
// file must hold a 0x1A, or the test fails; a file that is to stay whole is simply not listed.
struct Fixture {
    strings args;
    strings rewritten;  // below the case's top directory
};

struct Case {
    const char* label;
    bool root;     // needs root: a device node, another user
    bool nobody;   // run as an unprivileged user
    int status;
    // Runs in the test process with its rights, before the first snapshot, so whatever it makes
    // counts as the state to be kept. It builds its paths from `top`.
    std::function<Fixture(const std::string& top)> setup;  // cwd: top/work
    strings wrap = {};  // a command that runs the program (setpriv)
};

// gtest finds this by the argument's type and prints the label where it would otherwise dump the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Each case has `work`, where the program runs, and `outside`, where no
// file may change.  Where copies are made without a name, whatever bears
// the name `utodc` is in nobody's way, and stays as it is.
const std::vector<Case> cases = {
    {"planted_working_link_to_a_file_elsewhere", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         file(top + "/outside/target", "target\x1a");
         // A relative link is resolved from the directory it lies in, so this one reaches the real
         // target. The target holds a 0x1A as well, so a rewrite through the link would show up in
         // the second snapshot.
         must(::symlink("../outside/target", (top + "/work/utodc").c_str()) == 0, "symlink");
         return Fixture{{"F"}, {"work/F"}};
     }},
    {"planted_working_link_to_a_directory", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         must(::mkdir((top + "/outside/dir").c_str(), 0755) == 0, "mkdir");
         must(::symlink("../outside/dir", (top + "/work/utodc").c_str()) == 0, "symlink");
         // F is reached twice, by name and by the pattern, and the pattern matches the link too;
         // the status is still to be 0.
         return Fixture{{"F", "*"}, {"work/F"}};
     }},
    {"planted_working_link_to_nowhere", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         // Nothing bears the name `made`; a program that created its file through the link would
         // leave it there, as an entry that only the second snapshot has.
         must(::symlink("../outside/made", (top + "/work/utodc").c_str()) == 0, "symlink");
         return Fixture{{"F"}, {"work/F"}};
     }},
    {"users_own_working_file", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         file(top + "/work/utodc", "the user's own\x1a");
         // The same arguments as with the planted link to a directory, but here `*` meets a
         // regular file of that name. It keeps its 0x1A, F is still rewritten, and the status is
         // 1.
         return Fixture{{"F", "*"}, {"work/F"}};
     }},
    {"users_own_working_directory", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         must(::mkdir((top + "/work/utodc").c_str(), 0755) == 0, "mkdir");
         file(top + "/work/utodc/inside", "i\x1a");
         return Fixture{{"F"}, {"work/F"}};
     }},
    {"immutable_and_append_only_files", true, false, 1,
     [](const std::string& top) {
         // Root may write them, but not replace them: they stay whole.
         for (const auto& [n, flag] : {std::pair<const char*, int>{"I", FS_IMMUTABLE_FL},
                                       std::pair<const char*, int>{"A", FS_APPEND_FL}}) {
             // The bytes and the stamp must be in place before the flag is set: afterwards the
             // file can no longer be overwritten or stamped. The flag itself needs no more than a
             // handle open for reading, but it does need root.
             file(top + "/work/" + n, std::string(n) + "\x1a");
             int fd = ::open((top + "/work/" + n).c_str(), O_RDONLY);
             must(fd >= 0, "open");
             int flags = flag;
             must(::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0, "FS_IOC_SETFLAGS");
             ::close(fd);
         }
         return Fixture{{"I", "A"}, {}};
     }},
    {"source_named_like_the_working_file", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/utodc", "u\x1a");
         // The exact name, the name in upper case and a pattern: none of the three may lead to a
         // rewrite.
         return Fixture{{"utodc", "UTODC", "*"}, {}};
     }},
    {"fifo_and_socket_that_match", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/r.txt", "r\x1a");
         must(::mkfifo((top + "/work/p.txt").c_str(), 0644) == 0, "mkfifo");
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         must(s >= 0, "socket");
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         const std::string path = top + "/work/s.txt";
         // The size must be strictly smaller, because the copy below takes the closing NUL along.
         must(path.size() < sizeof a.sun_path, "socket path");
         std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
         // bind() makes the entry `s.txt`, and closing the socket does not remove it, so the
         // program meets a socket that nobody serves.
         must(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
         ::close(s);
         // Named alone, they match nothing; opening the FIFO would wait.
         return Fixture{{"*.txt", "p.txt", "s.txt"}, {"work/r.txt"}};
     }},
    {"device_node_that_matches", true, false, 1,
     [](const std::string& top) {
         file(top + "/work/r.txt", "r\x1a");
         must(::mknod((top + "/work/d.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0,
              "mknod");
         // The pattern is to take r.txt and pass over the device, and the device's own name is to
         // rewrite nothing.
         return Fixture{{"*.txt", "d.txt"}, {"work/r.txt"}};
     }},
    {"links_to_a_directory_and_a_file_elsewhere", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/r.txt", "r\x1a");
         must(::mkdir((top + "/outside/dir").c_str(), 0755) == 0, "mkdir");
         file(top + "/outside/dir/in.txt", "in\x1a");
         file(top + "/outside/t.txt", "t\x1a");
         must(::symlink("../outside/dir", (top + "/work/dl.txt").c_str()) == 0, "symlink");
         // One link is relative and the other absolute. Both targets hold a 0x1A, and the links
         // are reached by pattern as well as by name, so following either one would change a file
         // in `outside`.
         must(::symlink((top + "/outside/t.txt").c_str(), (top + "/work/fl.txt").c_str()) == 0,
              "symlink");
         return Fixture{{"*.txt", "fl.txt", "dl.txt", "*"}, {"work/r.txt"}};
     }},
    {"odd_names_by_name", false, false, 0,
     [](const std::string& top) {
         // The names go to the program as they stand, with no `--` put before them, so `-n` and
         // `--` must be taken as files. The last is 251 + 4 = 255 bytes, the longest name the
         // usual file systems allow, which leaves no room for anything added to it.
         const strings odd = {"new\nline", "with space", " lead", "-n", "--", "\xff\xfe.txt",
                              std::string(251, 'L') + ".TXT"};
         Fixture fx;
         for (const auto& n : odd) {
             file(top + "/work/" + n, n + "\x1a");
             fx.args.push_back(n);
             fx.rewritten.push_back("work/" + n);
         }
         return fx;
     }},
    {"odd_names_by_pattern", false, false, 0,
     [](const std::string& top) {
         const strings odd = {"new\nline", "with space", "-n", "--", "\xff\xfe.txt",
                              std::string(255, 'L')};
         Fixture fx{{"*"}, {}};
         for (const auto& n : odd) {
             file(top + "/work/" + n, n + "\x1a");
             fx.rewritten.push_back("work/" + n);
         }
         // No path could name these: they are never taken.
         file(top + "/work/back\\slash", "b\x1a");
         // `*` matches this name and the one above, yet neither is listed as rewritten and the
         // status stays 0.
         file(top + "/work/C:colon", "c\x1a");
         return fx;
     }},
    {"odd_modes_and_stamps", true, false, 0,
     [](const std::string& top) {
         struct odd {
             const char* name;
             unsigned mode;
             long long sec;
             long nsec;
         };
         Fixture fx;
         // The first stamp is one nanosecond before the epoch: -1 s plus 999999999 ns. The third,
         // 2^33 - 1 seconds, does not fit in 32 bits. Mode 0000 can be read here because the case
         // runs as root.
         for (const odd& o : {odd{"none", 0000, -1, 999999999}, odd{"all", 07777, 0, 0},
                              odd{"future", 0644, 8589934591, 1}, odd{"old", 0600, -2000000000, 5}}) {
             const std::string p = top + "/work/" + o.name;
             t::put(p, std::string(o.name) + "\x1a");
             must(::chmod(p.c_str(), o.mode) == 0, "chmod");
             t::stamp(p, o.sec, o.nsec, o.sec, o.nsec);
             fx.args.push_back(o.name);
             fx.rewritten.push_back(std::string("work/") + o.name);
         }
         return fx;
     }},
    {"empty_and_blank_arguments", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         // The two blank arguments must not keep F from being rewritten, although the status is 1.
         return Fixture{{"", "   ", "F"}, {"work/F"}};
     }},
    {"path_just_under_the_limit", false, false, 0,
     [](const std::string& top) {
         // With its closing NUL the path fills Linux's limit of 4096 bytes exactly. `utodc` is as
         // long as `F.TXT`, so a path to that name in the same directory would still fit.
         const std::string rel = deep(top + "/work", 4095, "F.TXT", "deep\x1a");
         return Fixture{{rel}, {"work/" + rel}};
     }},
    // Fault: the working file was reached by its whole path, which the
    // host refused as too long; now every call goes through the directory.
    {"path_whose_working_file_is_over_the_limit", false, false, 0,
     [](const std::string& top) {
         // Here the name is one byte, so the directories take 4094; with the five bytes of `utodc`
         // behind them a path would be 4099 bytes long.
         const std::string rel = deep(top + "/work", 4095, "F", "deep\x1a");
         return Fixture{{rel}, {"work/" + rel}};
     }},
    {"path_over_the_limit", false, false, 1,
     [](const std::string& top) {
         // The file is there and holds a 0x1A, but the host takes no path of this length; it must
         // stay as it is and the status must say so.
         const std::string rel = deep(top + "/work", 4200, "F.TXT", "deep\x1a");
         return Fixture{{rel}, {}};
     }},
    {"ten_thousand_arguments", false, false, 1,
     [](const std::string& top) {
         // A thousand files, each named among nine names of nothing.
         Fixture fx;
         for (int i = 0; i < 10000; ++i) {
             char n[16];
             // Each tenth number names a real file, from f0000 for 0 to f0999 for 9990. The other
             // 9000 names find nothing, hence the status 1 although a thousand files are
             // rewritten.
             if (i % 10 == 0) {
                 std::snprintf(n, sizeof n, "f%04d", i / 10);
                 file(top + "/work/" + n, std::string(n) + "\x1a");
                 fx.rewritten.push_back(std::string("work/") + n);
             } else {
                 std::snprintf(n, sizeof n, "none%05d", i);
             }
             fx.args.push_back(n);
         }
         return fx;
     }},
    {"argument_of_100_KiB_stars", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/A", "a\x1a");
         file(top + "/work/b.c", "b\x1a");
         // A run of stars means the same as one star, so both names match. The argument stays
         // below the 128 KiB that Linux usually allows for a single one.
         return Fixture{{std::string(100 * 1024, '*')}, {"work/A", "work/b.c"}};
     }},
    {"argument_of_100_KiB_directories", false, false, 1,
     [](const std::string& top) {
         file(top + "/work/A", "a\x1a");
         std::string arg;
         while (arg.size() < 100 * 1024) arg += "./";
         // 51200 times `./` comes to 102400 bytes before the name. The path leads to A in
         // principle but is far over the host's limit, so A stays whole.
         return Fixture{{arg + "A"}, {}};
     }},
    {"pattern_of_300_wildcards", false, false, 0,
     [](const std::string& top) {
         const std::string long1 = std::string(255, 'a'), long2 = std::string(200, 'a') + ".b";
         file(top + "/work/" + long1, "1\x1a");
         file(top + "/work/" + long2, "2\x1a");
         std::string p;
         // Each `*?` needs at least one character, so the pattern asks for 150 or more; the names
         // of 255 and 202 bytes both satisfy it.
         for (int i = 0; i < 150; ++i) p += "*?";
         return Fixture{{p}, {"work/" + long1, "work/" + long2}};
     }},
    {"pattern_of_300_wildcards_that_fails_late", false, false, 0,
     [](const std::string& top) {
         // A backtracking matcher would not finish these in the test's time.
         const std::string yes = std::string(200, 'a') + "b";
         file(top + "/work/" + yes, "y\x1a");
         file(top + "/work/" + std::string(100, 'a') + "b", "n\x1a");
         file(top + "/work/" + std::string(255, 'a'), "n\x1a");
         std::string p;
         for (int i = 0; i < 150; ++i) p += "*?";
         // The pattern asks for at least 150 characters and then a final `b`. 200 letters and a
         // `b` match; 100 and a `b` are too short; 255 letters without a `b` fail only at the very
         // end.
         return Fixture{{p + "b"}, {"work/" + yes}};
     }},
    {"directory_of_100000_entries", false, false, 0,
     [](const std::string& top) {
         const std::string big = top + "/work/big";
         must(::mkdir(big.c_str(), 0755) == 0, "mkdir");
         for (int i = 0; i < 100000; ++i) {
             char n[16];
             std::snprintf(n, sizeof n, "/e%06d", i);
             int fd = ::open((big + n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             must(fd >= 0, "create");
             ::close(fd);
         }
         file(big + "/X.TXT", "x\x1a");
         // Its name begins like that of the empty entry e050000, so the two must be told apart by
         // the whole name. The pattern has to find two names among 100002.
         file(big + "/e050000.TXT", "e\x1a");
         return Fixture{{"big/*.TXT"}, {"work/big/X.TXT", "work/big/e050000.TXT"}};
     }},
    {"directory_the_user_may_not_list", true, true, 1,
     [](const std::string& top) {
         must(::chmod(top.c_str(), 0755) == 0 && ::chmod((top + "/work").c_str(), 0755) == 0,
              "chmod");
         const std::string locked = top + "/work/locked";
         must(::mkdir(locked.c_str(), 0755) == 0, "mkdir");
         file(locked + "/F", "f\x1a");
         must(::chown((locked + "/F").c_str(), nobody.uid, nobody.gid) == 0, "chown");
         must(::chmod((locked + "/F").c_str(), 0666) == 0, "chmod");
         // 0333 lets the user enter the directory and write in it but not list it. F belongs to
         // that user and is open to all, so the file's own mode is not what stands in the way;
         // still, neither its name nor the pattern is to rewrite it.
         must(::chmod(locked.c_str(), 0333) == 0, "chmod");
         return Fixture{{"locked/F", "locked/*"}, {}};
     }},
    // Fault: fchmod() dropped the set-group-ID bit without a word, where
    // the caller is not in the file's group, and the run said 0.
    {"set_group_id_file_of_a_group_its_owner_is_not_in", true, true, 1,
     [](const std::string& top) {
         const std::string w = top + "/work";
         must(::chmod(top.c_str(), 0755) == 0, "chmod");
         // The set-group-ID bit on the directory gives new files the group 3000, so a copy made
         // here gets the right group without a chown.
         must(::chown(w.c_str(), 0, 3000) == 0 && ::chmod(w.c_str(), 02777) == 0, "chmod");
         file(w + "/F", "f\x1a");
         must(::chown((w + "/F").c_str(), nobody.uid, 3000) == 0, "chown");
         // The mode must be set after the owner: on Linux a chown takes the set-group-ID bit off
         // an executable file, even when root does it.
         must(::chmod((w + "/F").c_str(), 02775) == 0, "chmod");
         return Fixture{{"F"}, {}};
     }},
    {"set_group_id_file_as_root_without_cap_fsetid", true, false, 1,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         must(::chown((top + "/work/F").c_str(), 1234, 3000) == 0, "chown");
         // The setup still has the capability, so the bit sticks here. The program is started
         // through setpriv, which drops it, and then even root cannot set the bit on a file whose
         // group it is not in. The file is expected to stay whole.
         must(::chmod((top + "/work/F").c_str(), 02755) == 0, "chmod");
         return Fixture{{"F"}, {}};
     },
     {"/usr/bin/setpriv", "--inh-caps=-fsetid", "--bounding-set=-fsetid", "--"}},
    {"trusted_xattr_kept_by_root", true, false, 0,
     [](const std::string& top) {
         const std::string f = top + "/work/F";
         file(f, "f\x1a");
         // Attributes in the `trusted.` space can be seen and set only with CAP_SYS_ADMIN, which
         // is why the case needs root.
         must(::setxattr(f.c_str(), "trusted.note", "kept", 4, 0) == 0, "xattr");
         return Fixture{{"F"}, {"work/F"}};
     }},
    // Fault: the name was judged after its leading blanks, so ` utodc` was
    // taken for the working file here but not in a directory.
    {"blank_before_the_working_files_name", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/ utodc", " u\x1a");
         must(::mkdir((top + "/work/sp").c_str(), 0755) == 0, "mkdir");
         file(top + "/work/sp/ utodc", "sp\x1a");
         // The same name is tried in the working directory and in one below it, and both files
         // must be rewritten.
         return Fixture{{"*", "sp/*"}, {"work/ utodc", "work/sp/ utodc"}};
     }},
    {"default_acl_over_a_file_without_one", false, false, 0,
     [](const std::string& top) {
         file(top + "/work/F", "f\x1a");
         must(::chmod((top + "/work/F").c_str(), 0640) == 0, "chmod");
         // The copy inherits this; the result must not keep it.
         const std::string a = f::acl(7, 1234, 7, 5, 5);
         // Set only after F exists: a default ACL acts on files made later, so F has none while a
         // copy made beside it gets one.
         must(::setxattr((top + "/work").c_str(), "system.posix_acl_default", a.data(),
                         a.size(), 0) == 0,
              "default ACL");
         return Fixture{{"F"}, {"work/F"}};
     }},
    {"file_with_user_xattrs_and_an_acl", false, false, 0,
     [](const std::string& top) {
         const std::string f = top + "/work/F";
         file(f, "f\x1a");
         const std::string a = f::acl(6, 1234, 4, 4, 0);
         must(::setxattr(f.c_str(), "system.posix_acl_access", a.data(), a.size(), 0) == 0,
              "ACL");
         must(::setxattr(f.c_str(), "user.note", "kept", 4, 0) == 0, "xattr");
         // The length is given because the value begins with a NUL. Its 0x1A must survive, since
         // only the file's contents may lose theirs.
         must(::setxattr(f.c_str(), "user.bin", "\0\x1a\xff", 3, 0) == 0, "xattr");
         // An empty value is not the same as no attribute, so this one must still be there
         // afterwards.
         must(::setxattr(f.c_str(), "user.empty", "", 0, 0) == 0, "xattr");
         // Set last: the ACL above has moved the mode.
         t::stamp(f, 1000000000, 0, 981173106, 123456789);
         return Fixture{{"F"}, {"work/F"}};
     }},
};

class Hostile : public testing::TestWithParam<Case> {};

// Takes a snapshot on either side of the run, carries the allowed changes of bytes over into the
// first one, and then expects no difference at all. Anything else that changed, inside `work` or
// `outside`, thus fails the case without being listed.
TEST_P(Hostile, OnlyTheNamedFilesChange) {
    const Case& c = GetParam();
    // Switching to the unprivileged user takes root as well, so either flag asks for it.
    if (c.root || c.nobody) NEED_ROOT();
    t::tmpdir top;
    ASSERT_EQ(::mkdir((top / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top / "outside").c_str(), 0755), 0);
    const Fixture fx = c.setup(top.path());
    f::tree before = f::snapshot(top.path());

    const t::as who = c.nobody ? nobody : t::as{};
    // Used only when the case has a wrapper: the wrapper's words come first, then the program,
    // then its arguments. setpriv's closing `--` keeps it from reading what follows as its own
    // options.
    strings argv = c.wrap;
    argv.push_back(UNCTRLZ_EXE);
    argv.insert(argv.end(), fx.args.begin(), fx.args.end());
    const t::result r = c.wrap.empty() ? t::unctrlz(fx.args, top / "work", who)
                                       : t::run(argv, top / "work", who);

    const f::tree after = f::snapshot(top.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(t::told(r, static_cast<int>(fx.args.size())), "");
    for (const auto& p : fx.rewritten) {
        ASSERT_EQ(after.count(p), 1u) << p << " is gone";
        // Guards the case itself: a file without a 0x1A would pass the next check even if the
        // program had never touched it.
        ASSERT_NE(before.at(p).data, f::without1a(before.at(p).data)) << p;
        EXPECT_TRUE(after.at(p).data == f::without1a(before.at(p).data)) << p << " not rewritten";
        // Everything else about it stays.
        before[p].data = after.at(p).data;
    }
    // For the planted link to a file, only the bytes of work/F were carried over, so a changed
    // outside/target, a lost link or a leftover working file would still be reported here.
    EXPECT_EQ(f::diff(before, after), strings{});
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) {
                             // The label becomes part of the test's name, so each must be unique
                             // and made only of letters, digits and underscores, or gtest refuses
                             // it.
                             return std::string(p.param.label);
                         });

}  // namespace
