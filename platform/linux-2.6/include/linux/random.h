#ifndef _LINUX_RANDOM_H
#define _LINUX_RANDOM_H

/* Bytes from a generator that tests can seed (kstandin.h). */
void get_random_bytes(void *buf, int nbytes);

#endif
