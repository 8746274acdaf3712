/*
 * Works on signal sets through their first word only, one bit per signal numbered from 1.
 */
#ifndef _LINUX_SIGNAL_H
#define _LINUX_SIGNAL_H

#include <asm/signal.h>

struct sigpending {
	sigset_t signal;
};

/* Signal numbers start at 1, so signal 1 is bit 0 and sigmask(9) is 0x100. */
#define sigmask(sig) (1UL << ((sig) - 1))

static inline void sigaddset(sigset_t *set, int sig)
{
	set->sig[0] |= sigmask(sig);
}

static inline void sigdelset(sigset_t *set, int sig)
{
	set->sig[0] &= ~sigmask(sig);
}

static inline int sigismember(sigset_t *set, int sig)
{
	return (set->sig[0] & sigmask(sig)) != 0;
}

static inline void sigemptyset(sigset_t *set)
{
	set->sig[0] = 0;
}

static inline void sigfillset(sigset_t *set)
{
	set->sig[0] = ~0UL;
}

static inline void siginitset(sigset_t *set, unsigned long mask)
{
	set->sig[0] = mask;
}

#endif
