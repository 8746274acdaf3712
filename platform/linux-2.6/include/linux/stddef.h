#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#include <ks/version.h>
#include <linux/compiler.h>
#include <stddef.h>	/* the compiler's: size_t, NULL */

/*
 * offsetof: from 2.6.11 the compiler's own (__compiler_offsetof), an
 * integer constant expression; before, a cast of a null pointer, which a
 * compiler folds but which is no constant for an array bound at file scope.
 */
#undef offsetof
#if KS_SINCE(2, 6, 11)
#define offsetof(TYPE, MEMBER) __compiler_offsetof(TYPE, MEMBER)
#else
#define offsetof(TYPE, MEMBER) ((size_t) &((TYPE *)0)->MEMBER)
#endif

#if KS_SINCE(2, 6, 19)
enum {
	false = 0,
	true = 1
};
#endif

#endif
