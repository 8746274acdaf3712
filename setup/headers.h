/*
 * The kernel headers package that the module build service builds a
 * driver from.
 *
 * A header tree (from --kernel-dir, a distribution script's answer, or
 * the usual locations) is packed with the text of /proc/version into
 * "kernel-headers.tar.gz" in a new private directory under /tmp: ./include,
 * ./scripts, ./security and ./arch, every Kconfig*, Makefile*, .config,
 * Module.symvers and asm-offsets.s under the tree, and the /proc/version
 * copy in ./tmp.  The retrieval removes the directory when it is done.
 */
#ifndef SETUP_HEADERS_H
#define SETUP_HEADERS_H

#include "setup/options.h"

/* The package's directory ("/tmp/kelvane-vmk.XXXXXX"), empty until made. */
extern char kernelTempDir[SETUP_PATH_SIZE];
/* "<dir>/kernel-headers.tar" while it is built, then "<...>.tar.gz". */
extern char kernelPackagePath[SETUP_PATH_SIZE];
/* The name of the /proc/version copy in <dir>/tmp: "kelvane-proc-version"
 * for a tree from the usual locations, "/kelvane-proc-version-dont-use"
 * for a kernel directory that was named. */
extern char procVersionName[SETUP_PATH_SIZE];

/* The directory holds ".config", "Makefile" and "include/linux/autoconf.h". */
bool checkForSource(const char *directory);
/* The file opens for reading; else says it is required and gives false. */
bool requireFile(const char *path);
/* "which <name>" finds the command. */
bool commandInPath(const char *name);

/* Finds a header tree and makes the package: 0, or 1 after saying why. */
int createKernelHeadersPackage(void);

#endif
