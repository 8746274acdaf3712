/*
 * A connected pair of loopback TCP sockets (corked sends need TCP).
 */
#ifndef TESTS_SUPPORT_TCPPAIR_H
#define TESTS_SUPPORT_TCPPAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* 0 on success; a is the connecting end, b the accepted end. */
static inline int tcpPair(int *a, int *b)
{
    *a = -1;
    *b = -1;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0)
        return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(l, (struct sockaddr *)&sin, sizeof sin) < 0 || listen(l, 1) < 0 ||
        getsockname(l, (struct sockaddr *)&sin, &len) < 0) {
        close(l);
        return -1;
    }
    *a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*a < 0 || connect(*a, (struct sockaddr *)&sin, sizeof sin) < 0) {
        close(l);
        return -1;
    }
    *b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return *b < 0 ? -1 : 0;
}

/* Reads exactly n bytes (blocking); false on end of file or error. */
static inline bool readExactly(int fd, void *dst, size_t n)
{
    char *p = (char *)dst;
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

#endif
