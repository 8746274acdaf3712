/*
 * The emulator's file names inside its test data directory, shared by its
 * backup, restore and partition callbacks (emulator.h).
 *
 * Results: 0 success, 1 failure (logged).
 */
#ifndef AGENT_EMULATOR_EMULATORFILES_H
#define AGENT_EMULATOR_EMULATORFILES_H

#include "runtime/types.h"

/* "dir/name.suffix.ext" into dst (EMULATOR_PATH_SIZE bytes); what names
 * the path in "<what> path (%s) exceeds buffer length (%i)". */
int emulatorPath(char *dst, const char *what, const char *dir, const char *name, const char *suffix,
                 const char *ext);

/* The set's suffix: "seed" for 0, else the number; a number that is
 * negative as a signed one is refused ("incremental number (%u) invalid"). */
int setSuffix(char *dst, u32 number);

/* The device path as a name of at most EMULATOR_NAME_SIZE bytes. */
int emulatorDeviceName(const char *device, char *dst);

#endif
