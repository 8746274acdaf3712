/*
 * A signal's disposition for one test, the one before it back when the
 * holder goes: a test that reaps its own children sets SIGCHLD to the
 * default, whatever handler an earlier test of the same process left.
 */
#ifndef TESTS_SUPPORT_SIGDISPOSITION_H
#define TESTS_SUPPORT_SIGDISPOSITION_H

#include <signal.h>
#include <string.h>

struct SignalDisposition {
    int sig;
    bool set = false;
    struct sigaction saved;
    SignalDisposition(int s, void (*handler)(int)) : sig(s)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        set = sigaction(sig, &sa, &saved) == 0;
    }
    ~SignalDisposition()
    {
        if (set)
            sigaction(sig, &saved, nullptr);
    }
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;
};

#endif
