/*
 * The password prompt.
 */
#ifndef SETUP_PROMPT_H
#define SETUP_PROMPT_H

/* Longest password the prompt keeps. */
#define PASSWORD_MAX 8191

/*
 * Prints the prompt, then reads characters from standard input until end
 * of input, '\n' or '\r', or until PASSWORD_MAX characters are held.  A
 * backspace drops the last character (echo "\b \b"), a printable character
 * is kept (echo '*'), anything else is ignored.  A newline ends the
 * prompt.  A new copy of the text, or null when nothing was entered.
 *
 * On a terminal, echo and line editing stay off for the whole prompt, so
 * characters typed ahead are never echoed in the clear.
 */
char *promptPassword(const char *prompt);

/* One character from standard input (getchar), or EOF. */
int readRawChar(void);

#endif
