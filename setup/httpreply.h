/*
 * The module build service's replies: status lines, redirects, status
 * pages and the module as an attachment.
 *
 * A reply is the whole answer as received (head, "\r\n\r\n", body), held
 * NUL-terminated in the reply buffer; the body may hold any bytes, so its
 * length comes from the received length, never from the text.
 */
#ifndef SETUP_HTTPREPLY_H
#define SETUP_HTTPREPLY_H

#include <stddef.h>

/* A module was saved by this run. */
extern bool moduleSaved;

/*
 * The reply's status: 302 (*text = a copy of the Location value), 400,
 * 404, 200, or 0 for any other status line.  For 200 an attachment is
 * saved into the module directory (*text = a copy of the head) or, when
 * there is none, *text is a copy of the body.  A reply without a head, or
 * not beginning "HTTP/1.1 ", or with a bad redirect or attachment, ends
 * the run.
 */
int parseHttpReply(const char *reply, size_t length, char **text);

/*
 * Saves the module that the head announces as an attachment: the last
 * component of its file name, Content-Length bytes of the body, into the
 * module directory, under a temporary name first and renamed when it is
 * whole.  False when the head names no attachment; a bad head, a name
 * that is no file name, or a body shorter than Content-Length ends the
 * run and saves nothing.
 */
bool saveModuleAttachment(const char *head, const char *body, size_t bodyLength);

/* The value of the comment tag (e.g. "<!-- URL: ") in a status page, up
 * to " -->" and the line's end; a new text, or null without the tag. */
char *statusCommentValue(const char *text, const char *tag);

#endif
