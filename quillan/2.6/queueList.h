/*
 * The hooked request queues.  The partitions of a disk share its request
 * queue, so a queue is hooked once, on behalf of the devices in its list,
 * and gets its own make-request function back when no device is left.
 *
 * Lock order: the list's writer turn, then the amList reader, then a
 * queue's own lock.  Every read and write of a queue's make_request_fn is
 * done under that queue's lock with interrupts saved.
 */
#ifndef ZOV_QUEUELIST_H
#define ZOV_QUEUELIST_H

#include "zovintercept.h"
#include <linux/list.h>

struct Backup;

/* One hooked queue. */
typedef struct QueueList {
	struct request_queue *rQueue;
	make_request_fn *realMRF;	/* the queue's function when it entered the list */
	struct list_head devList;	/* DevList: the devices it is hooked for */
	struct list_head list;		/* in queueListHead */
} QueueList;

/* A device (partition or disk) a queue is hooked for; at most once per queue. */
typedef struct DevList {
	dev_t kdev;
	struct list_head list;
} DevList;

/* The backup hook and the automap-only hook. */
int zovMRF(struct request_queue *q, struct bio *bio);
int zovAMRF(struct request_queue *q, struct bio *bio);

/* Hooks the queue of the session's device with fn: 0, or 1 without a queue. */
int setMRF(struct Backup *b, make_request_fn *fn);
void unsetQueueMRFAMS(struct request_queue *q);
void unSetMRFDEV(AutoMapSession *ams);
void errorAMS(struct Backup *b);
void errorAMSDEV(dev_t kdev);
int countQueueAMS(struct request_queue *q);
make_request_fn *getRealMRF(struct request_queue *q);
int callRealMRF(struct Backup *b, struct bio *bio);
void addQueueToList(struct request_queue *q, dev_t kdev);
int isInQueueList(struct request_queue *q, dev_t kdev);
void addDevToList(QueueList *ql, DevList *dl);
int isInDevList(QueueList *ql, dev_t kdev);
unsigned long waitForQueueListUsers(void);
/* The request queue of a session's device, or none. */
struct request_queue *getRequestQueue(struct Backup *b);
/* Gives every listed queue its own function back and empties the list. */
void restoreAllQueues(void);
/* Waits until no hook is running. */
void waitForHooks(void);

#endif
