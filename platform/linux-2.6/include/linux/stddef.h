#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#include <ks/version.h>
#include <stddef.h>	/* the compiler's: size_t, NULL, offsetof */

#if KS_SINCE(2, 6, 19)
enum {
	false = 0,
	true = 1
};
#endif

#endif
