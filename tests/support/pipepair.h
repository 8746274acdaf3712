/*
 * A pipe whose ends are closed when the holder goes.
 */
#ifndef TESTS_SUPPORT_PIPEPAIR_H
#define TESTS_SUPPORT_PIPEPAIR_H

#include <unistd.h>

#include <initializer_list>

#include "runtime/net.h"
#include "runtime/types.h"

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int p[2];
        if (pipe(p) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe()
    {
        closeWrite();
        if (r >= 0)
            close(r);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void closeWrite()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
    /* Writes each code on the write end. */
    void codes(std::initializer_list<u32> list)
    {
        for (u32 c : list)
            writeCode(w, c);
    }
};

#endif
