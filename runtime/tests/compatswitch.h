/*
 * The test programs' switch to the ways of old kernels (runtime/compat.h):
 * compatswitch.cpp, linked into a test program, answers
 * compatOldKernelForced from this variable of its environment ("1":
 * forced), read once.  Only test programs link it.
 */
#ifndef RUNTIME_TESTS_COMPATSWITCH_H
#define RUNTIME_TESTS_COMPATSWITCH_H

#define COMPAT_OLD_KERNEL_ENV "VORNAD_TEST_OLD_KERNEL"

#endif
