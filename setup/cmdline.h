/*
 * The setup tool's command line: the options into the option record, the
 * usage text and the banner.
 */
#ifndef SETUP_CMDLINE_H
#define SETUP_CMDLINE_H

#define PROGRAM_NAME "kelvane-setup"

/* What the command line asks of main. */
enum SetupParse {
    PARSE_OK = 0,       /* the options are in the record: run */
    PARSE_REFUSED = 1,  /* a parser error, said on standard error: the usage, status 1 */
    PARSE_DONE = 2,     /* the help or the version was printed: status 0 */
    PARSE_FAILED = 3,   /* a bad option value, said: status 1 */
};

/* Fills the option record from the command line.  Arguments that are no
 * option are reported and otherwise ignored. */
SetupParse parseSetupOptions(int argc, char **argv);

/* The usage text, which shows the options of what is installed. */
void printUsage(void);
/* The banner: program, version, build and build date. */
void printVersion(void);

#endif
