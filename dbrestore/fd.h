/*
 * A descriptor that is closed when its holder goes.
 */
#ifndef DBRESTORE_FD_H
#define DBRESTORE_FD_H

#include <unistd.h>

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

#endif
