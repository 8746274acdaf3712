/*
 * Signal dispositions in tests.
 *
 * SignalDisposition: one signal's disposition for one test, the one before
 * it back when the holder goes: a test that reaps its own children sets
 * SIGCHLD to the default, whatever handler an earlier test of the same
 * process left; a rig that writes to a peer that may go ignores SIGPIPE
 * for its own time only.  Held without a handler, it keeps the one there
 * is for when the holder goes, whatever the code under test installs
 * meanwhile (the privileged side's SIGCHLD handler, say).
 *
 * SignalDispositions: every signal's disposition at one moment, to tell
 * which signals a test left with another one and to put them back (the
 * state check of testmain.cpp).
 */
#ifndef TESTS_SUPPORT_SIGDISPOSITION_H
#define TESTS_SUPPORT_SIGDISPOSITION_H

#include <signal.h>
#include <string.h>

#include <vector>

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
    explicit SignalDisposition(int s) : sig(s) { set = sigaction(sig, nullptr, &saved) == 0; }
    ~SignalDisposition()
    {
        if (set)
            sigaction(sig, &saved, nullptr);
    }
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;
};

struct SignalDispositions {
    /* The flags that make a handler another one, and those that make
     * the default or ignoring another one (the C library adds SA_RESTORER
     * to every disposition it sets). */
    static const int FLAGS = SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER |
                             SA_RESETHAND;
    static const int PLAIN_FLAGS = SA_NOCLDWAIT;
    struct sigaction of[NSIG];
    bool known[NSIG];

    SignalDispositions()
    {
        memset(of, 0, sizeof of);
        for (int s = 1; s < NSIG; s++)
            known[s] = sigaction(s, nullptr, &of[s]) == 0;
    }
    static bool plain(const struct sigaction &a)
    {
        return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
    }
    static bool same(const struct sigaction &a, const struct sigaction &b)
    {
        const int flags = plain(a) && plain(b) ? PLAIN_FLAGS : FLAGS;
        if ((a.sa_flags & flags) != (b.sa_flags & flags))
            return false;
        return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
    }
    /* The signals whose disposition differs in now. */
    std::vector<int> changedIn(const SignalDispositions &now) const
    {
        std::vector<int> v;
        for (int s = 1; s < NSIG; s++)
            if (known[s] && now.known[s] && !same(of[s], now.of[s]))
                v.push_back(s);
        return v;
    }
    /* "default", "ignored" or "a handler". */
    const char *describe(int s) const
    {
        if (!(of[s].sa_flags & SA_SIGINFO) && of[s].sa_handler == SIG_DFL)
            return "default";
        if (!(of[s].sa_flags & SA_SIGINFO) && of[s].sa_handler == SIG_IGN)
            return "ignored";
        return "a handler";
    }
    /* Puts back the dispositions that now has otherwise. */
    void restore(const SignalDispositions &now) const
    {
        for (int s : changedIn(now))
            sigaction(s, &of[s], nullptr);
    }
};

#endif
