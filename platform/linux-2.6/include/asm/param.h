/*
 * Kernel tick rate, user-visible tick rate and exec page size.
 */
#ifndef _ASM_X86_64_PARAM_H
#define _ASM_X86_64_PARAM_H

#define HZ 1000
#define USER_HZ 100
#define EXEC_PAGESIZE 4096

#endif
