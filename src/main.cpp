// unctrlz: rewrites the files that its arguments name without their 0x1A
// (Ctrl-Z) bytes.  Every argument is a file specification; each is
// expanded into the list of plain files that it matches, and only then is
// each file of the list handed to dtou(), the last match first, with the
// directory that the search looked up.  The copies wait in one group
// across the arguments, and are put in place together: once the group is
// full, when the layer runs out of room for another directory, and after
// the last argument.
//
// A success prints nothing, but the usage or the version where the only
// argument asks for one, or where the host's own word for help stands
// anywhere (see help()); each failure is told in one line on the standard
// error (see tell.hpp).  The exit status is 0 when every argument
// matched at least one file and every matched file is now without 0x1A
// (rewritten, or it had none), else 1; 128 plus the signal's number when a
// signal stopped the run but did not end the process.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dos/dos.hpp"
#include "dtou.hpp"
#include "help.hpp"
#include "tell.hpp"

struct F {
    char* name;
    int dir;  // the directory searched, held by `ff` while the list is walked
    std::uint64_t ino;  // the file's number, by which it falls to a process
    F* next;
};

int main(int argc, char** argv) {
    F* root = nullptr;
    F* n;
    char drive[10];
    dos::ffblk ff;
    int done;
    int status = 0;
    bool nomem = false;
    static group g;

    if (int answered = help(argc, argv); answered >= 0) return answered;
    (void)dos::trapsignals();

    --argc;
    ++argv;
    // Where many files are named, the next ones are read ahead beside the
    // rewrite of those before them (see dos::willread()): the next
    // arguments that name one file each, and the next files of a list.
    // And they are shared among up to `parts` processes (see
    // dos::spread()), each with `share` files at least: a process costs
    // about as much as that many small files on a tmpfs, and where many
    // runs of a few dozen files go at once (xargs -P), each is better
    // left whole.
    enum { few = 8, reach = 32, parts = 8, share = 32 };
    bool split = false;
    char** hint = argv + 1;
    char** const end = argv + argc;
    const bool named = argc > few;
    while (argc != 0 && !nomem && !dos::interrupted()) {
        // Without the 80-character limit of DOS, the directory part may be
        // as long as the argument.
        char* path = static_cast<char*>(std::malloc(std::strlen(*argv) + 1));
        if (path == nullptr) {
            nomem = true;
            (void)fail(*argv, ENOMEM);
            break;
        }
        dos::fnsplit(*argv, drive, path, nullptr, nullptr);

        done = dos::findfirst(*argv, &ff, 0);
        // The directories that the waiting copies hold may leave no room
        // for this one: they are put in place first.
        if (done != 0 && errno == EMFILE && g.n > 0) {
            if (place(&g) != 0) status = 1;
            done = dos::findfirst(*argv, &ff, 0);
        }
        if (done != 0) {
            status = 1;
            if (errno == ENOMEM) nomem = true;
            // Every process of a shared run searches: the first tells.
            if (dos::lead()) (void)fail(*argv);
        }
        int count = 0;
        while (done == 0) {
            n = static_cast<F*>(std::malloc(sizeof(F)));
            if (n == nullptr) {
                nomem = true;
                (void)fail(*argv, ENOMEM);
                break;
            }
            n->name = static_cast<char*>(
                std::malloc(std::strlen(ff.ff_name) + std::strlen(drive) + std::strlen(path) + 5));
            if (n->name == nullptr) {
                std::free(n);
                nomem = true;
                (void)fail(*argv, ENOMEM);
                break;
            }
            dos::fnmerge(n->name, drive, path, ff.ff_name, "");
            n->dir = ff.ff_dir;
            n->ino = ff.ff_ino;
            n->next = root;
            root = n;
            ++count;
            done = dos::findnext(&ff);
        }

        // Once, before the first file is handled: a run of many files is
        // shared among processes, each of which walks the whole list and
        // rewrites the files that fall to it.
        if (!split && !nomem) {
            split = true;
            const int files = count > argc ? count : argc;
            if (files >= 2 * share) (void)dos::spread(std::min<int>(parts, files / share));
        }
        // After this argument's search, which the other files must not
        // delay.
        if (named)
            for (; hint < end && hint <= argv + reach; ++hint)
                if (!dos::haswild(*hint)) (void)dos::willread(*hint);

        // Out of memory, or interrupted: the list is freed, and no file of
        // it is touched.
        F* ra = count > few ? root : nullptr;  // the next file of the list to read ahead
        int ahead = 0;                          // of those read ahead, not yet handled
        while (root != nullptr) {
            for (; ra != nullptr && ahead < reach && !nomem; ra = ra->next)
                if (dos::mine(ra->ino, ra->dir)) {
                    (void)dos::willread(ra->name);
                    ++ahead;
                }
            const bool own = dos::mine(root->ino, root->dir);
            if (own && !nomem && !dos::interrupted() && dtou(root->name, root->dir, &g) != 0)
                status = 1;
            if (own && ahead > 0) --ahead;
            n = root->next;
            std::free(root->name);
            std::free(root);
            root = n;
        }
        std::free(path);

        --argc;
        ++argv;
    }

    // The copies that still wait take their names.
    if (place(&g) != 0) status = 1;
    if (nomem) status = 1;
    // The processes that shared the run end with one answer.
    bool lost;
    status = dos::gather(status, &lost);
    if (lost) {
        static const char line[] =
            "unctrlz: sharing the run: a process could not start; some files were left as they "
            "were\n";
        dos::errline(line, sizeof line - 1);
    }
    // A signal that did not end the process still says how the run ended,
    // as a shell would report it.
    if (int sig = dos::raisetrapped(); sig != 0) status = 128 + sig;
    return status;
}
