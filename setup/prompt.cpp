#include "setup/prompt.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "setup/options.h"
#include "setup/output.h"

int readRawChar(void)
{
    return getchar();
}

/*
 * Echo and canonical input off for the life of the holder.  Switching
 * them per character would leave them on between characters, and a
 * terminal echoes whatever is typed ahead while echo is on.
 */
struct RawTerminal {
    struct termios saved;
    bool active = false;

    RawTerminal()
    {
        if (tcgetattr(STDIN_FILENO, &saved) != 0)
            return;   /* not a terminal: read as it comes */
        struct termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        if (active)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

char *promptPassword(const char *prompt)
{
    char text[PASSWORD_MAX + 1];
    size_t len = 0;

    {
        /* Raw before the prompt shows: nothing typed after it is echoed. */
        RawTerminal raw;
        userPrintf("%s", prompt);
        while (len < PASSWORD_MAX) {
            int c = readRawChar();
            if (c == EOF || c == '\n' || c == '\r')
                break;
            if (c == '\b') {
                if (len > 0) {
                    len--;
                    userPrintf("\b \b");
                }
            } else if (isprint(c)) {
                text[len++] = (char)c;
                userPrintf("*");
            }
        }
    }
    userPrintf("\n");

    char *result = nullptr;
    if (len > 0) {
        text[len] = '\0';
        result = copyText(text);
    }
    explicit_bzero(text, sizeof text);
    return result;
}
