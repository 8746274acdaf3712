/*
 * A small harness for the stand-in's own tests, which are kernel C: each
 * KS_TEST is a case that ctest runs as its own process.  After each case
 * the harness runs the leak check; a leak fails the case.
 */
#ifndef KSTEST_H
#define KSTEST_H

#include "kstandin.h"

typedef void (*kst_fn)(void);

void kst_register(const char *name, kst_fn fn);
void kst_fail(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int kst_failed(void);

#define KS_TEST(name) \
	static void kst_case_##name(void); \
	static void __attribute__((constructor)) kst_register_##name(void) \
	{ \
		kst_register(#name, kst_case_##name); \
	} \
	static void kst_case_##name(void)

#define KS_CHECK(cond) do { \
	if (!(cond)) \
		kst_fail(__FILE__, __LINE__, "check failed: %s", #cond); \
} while (0)

#define KS_CHECK_EQ(a, b) do { \
	long long __a = (long long)(a), __b = (long long)(b); \
	if (__a != __b) \
		kst_fail(__FILE__, __LINE__, "%s == %s failed: %lld != %lld", #a, #b, __a, __b); \
} while (0)

#define KS_REQUIRE(cond) do { \
	if (!(cond)) { \
		kst_fail(__FILE__, __LINE__, "requirement failed: %s", #cond); \
		return; \
	} \
} while (0)

/* Records broken kernel rules instead of aborting, for tests of the checks. */
void kst_expect_failures(void);
/* How many were recorded since kst_expect_failures, and the last message. */
int kst_recorded_failures(void);
const char *kst_last_recorded(void);

#endif
