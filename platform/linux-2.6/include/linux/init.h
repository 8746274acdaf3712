/*
 * Empties the kernel's section markers. It turns module_init and module_exit into constructors
 * that run when the program loads and hand the init and exit functions to ks_module_register_init
 * and ks_module_register_exit, for the test to call later.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit
#define __devinitdata
#define __devexit_p(x) x
#define __exit_p(x) x

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

void ks_module_register_init(initcall_t fn);
void ks_module_register_exit(exitcall_t fn);

/* The test loads and unloads the module (kstandin.h). */
#define module_init(initfn) \
	static void __attribute__((constructor, used)) __ks_register_init(void) \
	{ \
		ks_module_register_init(initfn); \
	}

#define module_exit(exitfn) \
	static void __attribute__((constructor, used)) __ks_register_exit(void) \
	{ \
		ks_module_register_exit(exitfn); \
	}

#endif
