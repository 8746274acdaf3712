/*
 * The setup tool's command line: the options into the option record, the
 * usage text and the banner.
 */
#ifndef SETUP_CMDLINE_H
#define SETUP_CMDLINE_H

#define PROGRAM_NAME "kelvane-setup"

/* Fills the option record from the command line: 0, or 1 after a parser
 * error (said on standard error).  Arguments that are no option are
 * reported and otherwise ignored. */
int parseSetupOptions(int argc, char **argv);

/* The usage text, which shows the options of what is installed. */
void printUsage(void);
/* The banner: program, version, build and build date. */
void printVersion(void);

#endif
