/*
 * Draws one spinner frame per call and counts every round, silent ones too; a saved module turns
 * the next frame into a single "Complete.".
 */
#include "setup/spinner.h"

#include <stdio.h>
#include <unistd.h>

#include "setup/options.h"

SpinnerState spinner = {"Waiting", "", 0, SPINNER_RUNNING};

void showSpinner(void)
{
    if (!setupOptions.silent) {
        if (spinner.completion == SPINNER_RUNNING) {
            printf("\r%-30s|%10s", spinner.statusText, spinner.secondText);
            // Each later match overwrites the same line, so the last one shows: round 12 ends on
            // '\', round 6 on '-', round 1 stays '|'.
            if (spinner.round % 2 == 0)
                printf("\r%-30s/%10s", spinner.statusText, spinner.secondText);
            if (spinner.round % 3 == 0)
                printf("\r%-30s-%10s", spinner.statusText, spinner.secondText);
            if (spinner.round % 4 == 0)
                printf("\r%-30s\\%10s", spinner.statusText, spinner.secondText);
            fflush(stdout);
            usleep(1000);
        } else if (spinner.completion == SPINNER_SAVED) {
            printf("\r%-40s", "Complete.");
            fflush(stdout);
            spinner.completion = SPINNER_COMPLETE;
        }
    }
    spinner.round++;
}
