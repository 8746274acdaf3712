/*
 * Declares the C library's memory and string functions with their usual prototypes, and maps the
 * kernel's strlcpy onto ks_strlcpy. From 2.6.13 it also maps kstrdup onto ks_kstrdup, which takes
 * the call site's file and line.
 */
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

#include <ks/version.h>
#include <linux/types.h>
#include <linux/stddef.h>

/* The string functions come from the C library, with the same prototypes. */
void *memcpy(void *to, const void *from, size_t n);
void *memmove(void *to, const void *from, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
char *strcpy(char *to, const char *from);
char *strncpy(char *to, const char *from, size_t n);
char *strcat(char *to, const char *from);
char *strncat(char *to, const char *from, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *s, const char *find);

/* The kernel's own. */
size_t ks_strlcpy(char *to, const char *from, size_t size);
#define strlcpy(to, from, size) ks_strlcpy(to, from, size)

#if KS_SINCE(2, 6, 13)
#include <linux/gfp.h>
char *ks_kstrdup(const char *s, gfp_t gfp, const char *file, int line);
/* Every kstrdup carries __FILE__ and __LINE__ of its caller, so ks_kstrdup sees the call site and
   not this header. */
#define kstrdup(s, gfp) ks_kstrdup(s, gfp, __FILE__, __LINE__)
#endif

#endif
