/*
 * A file whose writes fail at chosen offsets, as a disk's bad sectors do,
 * for the code that must find and report each write that failed.
 *
 * One file of a fixed size, kept in memory and served through FUSE from a
 * thread of the test process, mounted on a directory of the caller's:
 * the file is opened with direct I/O, so each pwrite or pwritev reaches
 * the server as it was made and its result is the server's answer, with
 * nothing cached in between.  A fault at offset x with errno e: a write
 * that covers byte x stores its bytes before x and answers their count
 * (the kernel hands that short count to the writer), and one that starts
 * at x fails with e.  Faults stay: the same offset fails every time.
 *
 *   enterPrivateMounts();                 -- namespaces.h: the mount stays private
 *   FaultyFile f(dir, size, fill);        -- f.path is the file, when f.ready()
 *   f.failAt(offset, EIO);
 *   int fd = open(f.path.c_str(), O_RDWR);  ... pwrite ...  close(fd);
 *   f.contents();                         -- what the writes left
 *
 * Root only (the mount).  The file is unmounted when the holder goes; the
 * files opened on it must be closed first.
 */
#ifndef TESTS_SUPPORT_FAULTYFILE_H
#define TESTS_SUPPORT_FAULTYFILE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;

class FaultyFile {
public:
    std::string path;  /* the file; "" when it could not be served */

    /* The mount on dir (an empty directory), the file of size bytes of fill. */
    FaultyFile(const std::string &dir, size_t size, uint8_t fill);
    ~FaultyFile();
    FaultyFile(const FaultyFile &) = delete;
    FaultyFile &operator=(const FaultyFile &) = delete;

    bool ready() const { return !path.empty(); }
    /* Every write that reaches byte offset fails there with err. */
    void failAt(uint64_t offset, int err);
    /* The file's bytes as the writes left them. */
    std::vector<uint8_t> contents();

    /* The server's side (FUSE's thread). */
    int write(const char *buf, size_t size, uint64_t off, size_t *stored);
    size_t read(char *buf, size_t size, uint64_t off);
    size_t size() const { return bytes.size(); }

private:
    std::string mountpoint;
    fuse_session *session = nullptr;
    std::thread loop;
    std::mutex lock;
    std::vector<uint8_t> bytes;
    std::map<uint64_t, int> faults;  /* offset: errno */
};

#endif
