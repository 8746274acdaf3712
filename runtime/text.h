/*
 * Text helpers: bounded copies, the configuration tokenizer, and the hex
 * forms of digests and bytes.  They log nothing, so that the logger itself
 * can use them.
 */
#ifndef RUNTIME_TEXT_H
#define RUNTIME_TEXT_H

#include <stddef.h>

#include "runtime/types.h"

/* Copies at most size - 1 characters and always terminates (size > 0).
 * Returns strlen(src): a result of size or more means the copy was cut. */
size_t copyString(char *dst, const char *src, size_t size);
/* Appends src within size bytes and terminates.  Returns the length it
 * tried to make: strlen(dst) + strlen(src), or size + strlen(src) when
 * dst is not terminated within size. */
size_t appendString(char *dst, const char *src, size_t size);
/* Removes every trailing CR and LF. */
void stripLineEnd(char *text);
/*
 * The configuration tokenizer.  Returns the token at *cursor and advances
 * the cursor: the token ends at the first blank, tab, CR, LF or '=', which
 * is overwritten with a NUL; the blanks, tabs, CRs and LFs after it are
 * skipped and, when the delimiter was not '=' and an '=' follows, that '='
 * and the blanks after it too.  Without any delimiter the whole rest is
 * the token and *cursor becomes null.  A null *cursor gives null.
 */
char *nextConfigToken(char **cursor);
/* Appends "/" unless the path already ends in one (an empty path gets
 * one); 1 when there is no room. */
int appendSlash(char *path, size_t size);
/* Appends the 16 bytes as 32 lower-case hexadecimal digits to text (which
 * must have room for 32 more characters). */
void md5ToHex(const u8 *md5, char *text);
/* The same 32 digits on standard output. */
void printMD5(const u8 *md5);
/* "\n<title> (<n> bytes):\n", then every byte as "%02x " with a newline
 * after each 20, and a final newline, on standard output. */
void hexDump(const void *data, u32 n, const char *title);

#endif
