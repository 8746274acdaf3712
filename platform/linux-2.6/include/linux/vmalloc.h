/*
 * vmalloc and vfree pass the caller's file and line to ks_vmalloc and ks_vfree.
 */
#ifndef _LINUX_VMALLOC_H
#define _LINUX_VMALLOC_H

#include <ks/base.h>
#include <linux/types.h>

void *ks_vmalloc(unsigned long size, const char *file, int line);
void ks_vfree(const void *addr, const char *file, int line);

#define vmalloc(size) ks_vmalloc((size), __FILE__, __LINE__)
#define vfree(addr) ks_vfree((addr), __FILE__, __LINE__)

#endif
