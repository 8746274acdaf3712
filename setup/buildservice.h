/*
 * Getting a driver module for the running kernel from the module build
 * service.
 *
 * The service is first asked for a prebuilt module by the digests of the
 * kernel's version line and of its modules' vermagic.  Without one, the
 * kernel headers package is uploaded as a form; the service answers with
 * redirects and status pages until a reply carries the built module as an
 * attachment, which is saved into the module directory.  The retrieval
 * can instead only test the connection, or stop after packing the headers
 * for an offline build.
 */
#ifndef SETUP_BUILDSERVICE_H
#define SETUP_BUILDSERVICE_H

#include <stddef.h>

/* Size of an md5Hex result buffer. */
#define MD5_HEX_SIZE 128

/* The MD5 of the bytes as 32 lower-case hex digits, in a new zero-filled
 * MD5_HEX_SIZE-byte buffer. */
char *md5Hex(const void *data, size_t length);

/* The line of /proc/version without its newline (a new text); null, said,
 * when it can't be read. */
char *readProcVersion(void);
/* The vermagic of the first module in the running kernel's modules.dep
 * (a new text), or null. */
char *readKernelVermagic(void);

/* The request of a GET of path from the service (with the extra CR LF
 * the service has always been sent). */
char *buildGetRequest(const char *path);

/* What a retrieval, or one of its steps, ends with. */
enum ModuleResult {
    MODULE_DONE = 0,    /* the module saved, the package kept, or the service reached */
    MODULE_FAILED = 1,  /* not done, said: the run's other operations go on */
    MODULE_ABORT = 2,   /* the run cannot go on: it ends with status 1 */
};

/* MODULE_DONE when the service delivered a prebuilt module and it was
 * saved; MODULE_ABORT when the kernel's version line can't be read. */
ModuleResult queryPrebuiltModule(void);
/* GET /index.php: the reply's status (0 when unrecognised), or 0 when no
 * exchange was made. */
int testBuildServiceConnection(void);

/*
 * Uploads the kernel headers package as a form to /process.php, with the
 * progress meter, and reads the reply into a new reply buffer (*length
 * bytes).  A failed connection ends the run.
 */
char *uploadKernelPackage(size_t *length);

/* The whole retrieval (or only the connection test): MODULE_ABORT when a
 * distribution script fails or answers badly.  A reply that the service
 * must never send ends the run with status 1 (fatalExit). */
ModuleResult retrieveKernelModule(void);

#endif
