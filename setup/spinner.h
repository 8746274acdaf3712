/*
 * The spinner shown while the tool waits for the module build service.
 *
 * One round writes the status text and a turning bar over the current
 * terminal line; once a module was saved the next round writes
 * "Complete." instead, once.  Nothing is written with --silent.
 */
#ifndef SETUP_SPINNER_H
#define SETUP_SPINNER_H

/* Size of the status text (NUL included). */
#define SPINNER_TEXT_SIZE 4096

enum SpinnerCompletion {
    SPINNER_RUNNING = 0,
    SPINNER_SAVED = 1,      /* a module was just saved */
    SPINNER_COMPLETE = 2    /* "Complete." was shown */
};

struct SpinnerState {
    char statusText[SPINNER_TEXT_SIZE];   /* "Waiting" at start */
    char secondText[SPINNER_TEXT_SIZE];   /* always empty */
    int round;
    int completion;
};

extern SpinnerState spinner;

/* One spinner round. */
void showSpinner(void);

#endif
