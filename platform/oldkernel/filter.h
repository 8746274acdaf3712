// The seccomp filter that makes the calls of our static programs meet an old kernel.
#pragma once

#include "platform/oldkernel/releases.h"

// Installs the release's filter on this thread (no_new_privs must be set
// first); it is inherited by every child and kept across exec.  0, or 1
// with the reason logged.
int installOldKernelFilter(const OldRelease *r);
