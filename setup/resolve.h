/*
 * IPv4 name resolution through c-ares.
 */
#ifndef SETUP_RESOLVE_H
#define SETUP_RESOLVE_H

/* Size of a resolved address text (NUL included). */
#define RESOLVED_ADDRESS_SIZE 32

/*
 * A new text with the dotted-quad form of host's first IPv4 address; the
 * empty text when it does not resolve; null when no resolver channel could
 * be made.
 */
char *ares_resolve(const char *host);

#endif
