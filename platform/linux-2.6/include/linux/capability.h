/*
 * Capabilities.  capable() (declared in linux/sched.h, as the 2.6 releases
 * do) asks whether the calling process may do what the capability names;
 * a process of the stand-in has every capability unless the test dropped
 * them (ks_proc_set_capable in kstandin.h).
 */
#ifndef _LINUX_CAPABILITY_H
#define _LINUX_CAPABILITY_H

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_NET_ADMIN 12
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21

#endif
