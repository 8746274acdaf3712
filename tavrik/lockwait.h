/*
 * The seam of tavrik's lock wait (how long FLUSH and LOCK wait for table
 * locks).  The installed tavrik's answer (tavrik.cpp) is weak and gives
 * none: it always waits its default.  A test build of tavrik links the
 * test switch (tavrik/tests/lockwaitswitch.cpp), whose answer stands in
 * for it and comes from a variable of its environment.
 */
#ifndef TAVRIK_LOCKWAIT_H
#define TAVRIK_LOCKWAIT_H

/* Seconds FLUSH and LOCK wait for table locks without an override: at
 * most this, on a server that has lock_wait_timeout. */
#define TAVRIK_DEFAULT_LOCK_WAIT 30u

/* The text of the override of the lock wait in seconds, its source named
 * in *name; nullptr when there is none.  tavrik checks the number. */
const char *lockWaitOverride(const char **name);

#endif
