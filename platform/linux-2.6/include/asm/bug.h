#ifndef _ASM_BUG_H
#define _ASM_BUG_H

#include <ks/base.h>

/* A kernel BUG ends the test: it prints the place and aborts. */
void ks_bug(const char *file, int line) __attribute__((noreturn));
int ks_warn(const char *cond, const char *file, int line);

#define BUG() ks_bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (__builtin_expect(!!(cond), 0)) BUG(); } while (0)
#define WARN_ON(cond) ({ int __ks_w = !!(cond); if (__ks_w) ks_warn(#cond, __FILE__, __LINE__); __ks_w; })
#if KS_BEFORE(2, 6, 9)
#define PAGE_BUG(page) BUG()
#endif

#endif
