/*
 * Signal sets hold 64 signals in a single unsigned long word. The signals commonly used have their
 * x86-64 numbers here.
 */
#ifndef _ASM_X86_64_SIGNAL_H
#define _ASM_X86_64_SIGNAL_H

#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS 1

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19

#endif
