/*
 * The test switch of tavrik's lock wait (tavrik/lockwait.h):
 * lockwaitswitch.cpp, linked into tavrik_testswitch, answers
 * lockWaitOverride from this variable of its environment (seconds, from 1
 * to a year).  Only the test build links it: the installed tavrik neither
 * reads nor names the variable.
 */
#ifndef TAVRIK_TESTS_LOCKWAITSWITCH_H
#define TAVRIK_TESTS_LOCKWAITSWITCH_H

#define TAVRIK_LOCK_WAIT_ENV "TAVRIK_LOCK_WAIT_TIMEOUT"

#endif
