#ifndef _LINUX_SMP_LOCK_H
#define _LINUX_SMP_LOCK_H

/*
 * The big kernel lock.  It is released whenever its holder sleeps, so it
 * serialises only code that does not sleep; the stand-in keeps the count
 * (kernel_locked) but does not serialise.
 */
void lock_kernel(void);
void unlock_kernel(void);
int kernel_locked(void);

#endif
