/*
 * The module: one per test program.  Its reference count keeps it loaded;
 * while it is being unloaded no new reference is given.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <ks/version.h>
#include <linux/types.h>
#include <linux/init.h>
#include <linux/stat.h>
#include <linux/moduleparam.h>
#include <asm/atomic.h>

#if KS_BEFORE(2, 6, 19)
#include <linux/config.h>
#endif

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING
};

#define MODULE_NAME_LEN 60

/* state is the module's load phase and ks_refcount its reference count, which the functions below
   read and change. */
struct module {
	enum module_state state;
	char name[MODULE_NAME_LEN];
	atomic_t ks_refcount;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* Each reference taken with try_module_get or __module_get is dropped by one module_put. */
int try_module_get(struct module *module);
void module_put(struct module *module);
void __module_get(struct module *module);
unsigned int module_refcount(struct module *module);

/* Each metadata macro expands to the same extern int declaration. It compiles at file scope, takes
   the trailing semicolon and stores nothing. */
#define MODULE_LICENSE(x) extern int __ks_modinfo
#define MODULE_DESCRIPTION(x) extern int __ks_modinfo
#define MODULE_AUTHOR(x) extern int __ks_modinfo
#define MODULE_VERSION(x) extern int __ks_modinfo
#define MODULE_ALIAS(x) extern int __ks_modinfo
#define MODULE_SUPPORTED_DEVICE(x) extern int __ks_modinfo
#define MODULE_ALIAS_CHARDEV_MAJOR(x) extern int __ks_modinfo

/* Symbol exports are likewise declarations only; the symbol argument is dropped. */
#define EXPORT_SYMBOL(sym) extern int __ks_export
#define EXPORT_SYMBOL_GPL(sym) extern int __ks_export
#if KS_BEFORE(2, 6, 9)
#define EXPORT_SYMBOL_NOVERS(sym) extern int __ks_export
#endif

#endif
