/*
 * Turns module parameter declarations into bare extern declarations, so parameters keep their
 * initial values.
 */
#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#define module_param(name, type, perm) extern int __ks_modparam
#define module_param_named(name, value, type, perm) extern int __ks_modparam
#define MODULE_PARM_DESC(name, desc) extern int __ks_modparam

#endif
