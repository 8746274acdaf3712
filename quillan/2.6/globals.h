/*
 * The module's globals and what guards each.
 */
#ifndef ZOV_GLOBALS_H
#define ZOV_GLOBALS_H

/* 1 once the character device is registered; set at load, read without a lock. */
extern u32 initDone;

/* Change maps by device: slot major * 256 + minor; counted users amListUsers/amListUsersLock. */
extern AutoMapSession *amList[AMLIST_SLOTS];
extern atomic_t amListUsers;
extern spinlock_t amListUsersLock;
/* Pages held by every change map together. */
extern atomic_t curAllocAMPages;

/* The hooked queues (QueueList); counted users queueListUsers/queueListUsersLock. */
extern struct list_head queueListHead;
extern atomic_t queueListUsers;
extern spinlock_t queueListUsersLock;
/* Hooks running now (they hold no reference on the module). */
extern atomic_t hooksInFlight;

/*
 * The caching thread kbackupd.  signalThread counts the held-back
 * requests (plus one while no thread runs); backup_cachePID and
 * backup_cacheThreadContinue are written by the session that starts or
 * stops the thread (one backup runs at a time) and read by the thread.
 */
extern struct semaphore signalThread;
extern int backup_cachePID;
extern int backup_cacheThreadContinue;
extern struct completion backup_cacheThreadStartCompleted;
extern struct completion backup_cacheThreadExited;

/*
 * The session running the backup.  The hooks read it under
 * activeSessionUsers (read); it is cleared under the write side, which
 * waits out every hook in flight.  kbackupd reads it without the lock; it
 * is cleared only when the thread has nothing left to do, and freed after
 * the thread has stopped.
 */
extern struct Backup *activeSession;
extern struct rw_semaphore activeSessionUsers;

/* 1 while a session runs a backup; guarded by busyLock. */
extern u32 busy;
extern spinlock_t busyLock;

#endif
