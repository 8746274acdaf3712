/*
 * Starting the MySQL helper program (tavrik) on three fresh pipes, the way
 * the agent and the restore tool both do, and ending it.
 *
 * Like the pipe protocol (helperpipe.h) this part logs nothing: a launch
 * that fails gives 1 with errno set, and the caller says what failed in
 * its own words.
 */
#ifndef RUNTIME_HELPERLAUNCH_H
#define RUNTIME_HELPERLAUNCH_H

#include <sys/types.h>

#include <string>
#include <vector>

struct HelperProcess {
    pid_t pid = -1;
    int request = -1;   /* write end: requests to the helper */
    int answer = -1;    /* read end: its answers */
    int log = -1;       /* read end: its log records */
};

/*
 * Runs program (named "tavrik" in its argv[0]) with an environment of
 * KV_PROT_FDR, KV_PROT_FDW and KV_PROT_LOG, the "NAME=value" entries of
 * env, and this process's PATH unless env sets one.  The caller's ends are
 * close-on-exec, so the helper holds the only copies of its own ends and
 * closing hp->request gives it end of file.  A program that cannot be
 * executed ends with status 127.  0, or 1 when the pipes or the fork
 * cannot be had.
 */
int spawnHelper(const char *program, const std::vector<std::string> &env, HelperProcess *hp);

/* The helper's exit status (128 + signal when killed) once it has ended
 * and been reaped; -1 when it still runs after the given seconds. */
int waitHelper(HelperProcess *hp, int seconds);

/* Closes the caller's ends; a helper still running is killed and reaped. */
void endHelper(HelperProcess *hp);

#endif
