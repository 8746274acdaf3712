/*
 * Turns the command line into the shared option record and prints the help text and the banner.
 * parseSetupOptions walks the arguments with getopt_long and writes each recognised option into
 * setupOptions. Many options also set others: most of the module options switch on getModule.
 * Parser errors go through parserError. Help and version stop parsing at once. printUsage chooses
 * which option groups to show from the install checks.
 */
#include "setup/cmdline.h"

#include <ctype.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "setup/options.h"
#include "setup/output.h"

// Each long option maps to a one-character code that getopt_long returns. Most codes are digits or
// punctuation that are not in SHORT_OPTIONS, so those options exist only in their long form. The
// all-null entry ends the table.
static const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"arch", required_argument, nullptr, 'a'},
    {"version", no_argument, nullptr, 'v'},
    {"no-scripts", no_argument, nullptr, '2'},
    {"silent", no_argument, nullptr, '9'},
    {"binary-only", no_argument, nullptr, '['},
    {"user", required_argument, nullptr, 'u'},
    {"pass", required_argument, nullptr, 'p'},
    {"dev-test-paths", required_argument, nullptr, '8'},
    {"defaults", no_argument, nullptr, '%'},
    {"get-module", no_argument, nullptr, '1'},
    {"get-https-port", no_argument, nullptr, '0'},
    {"force", no_argument, nullptr, 'B'},
    {"get-http-port", no_argument, nullptr, '+'},
    {"tarball-only", required_argument, nullptr, 'l'},
    {"custom-version", required_argument, nullptr, '$'},
    {"module-type", required_argument, nullptr, 'r'},
    {"http-port", required_argument, nullptr, 'c'},
    {"https-port", required_argument, nullptr, 'z'},
    {"dest", required_argument, nullptr, 'd'},
    {"debug", no_argument, nullptr, '3'},
    {"kernel-dir", required_argument, nullptr, 'k'},
    {"test-connection", no_argument, nullptr, '4'},
    {"no-binary", no_argument, nullptr, '5'},
    {"beta", no_argument, nullptr, '7'},
    {"header-only", no_argument, nullptr, '6'},
    {"agent-port", required_argument, nullptr, 'j'},
    {"agent-debug", required_argument, nullptr, ':'},
    {"get-key", required_argument, nullptr, 'E'},
    {"remove-key", required_argument, nullptr, 'C'},
    {"list-keys", no_argument, nullptr, 'D'},
    {"key-filename", required_argument, nullptr, 'I'},
    {"stdin-key", no_argument, nullptr, 'H'},
    {"host", required_argument, nullptr, 'J'},
    {nullptr, 0, nullptr, 0},
};

// The short forms accepted are -[, -h and -v, plus -a, -u, -p, -c, -z, -l and -$, each of which
// takes an argument (the colon after it). Every other case in the switch is reached only through
// its long option.
static const char SHORT_OPTIONS[] = "[hva:u:p:c:z:l:$:";

/* Replaces a text option with a copy of the argument. */
static void setText(char **field, const char *value)
{
    // Freeing the earlier value first means an option given twice keeps only its last argument.
    // The field must be null or hold a heap text.
    free(*field);
    *field = copyText(value);
}

/* Reports a parser error; true when parsing goes on. */
static bool parserError(int option)
{
    // The option guard matters because strchr also matches the terminating NUL when asked for 0,
    // which would report a zero code as a missing argument. For these listed options, a missing
    // argument ends parsing.
    if (option && strchr("auczl8$dk", option)) {
        fprintf(stderr, "Option -%c requires an argument.\n", option);
        return false;
    }
    // Only the password option may lack its argument. Parsing then goes on and adminPassword keeps
    // its earlier value.
    if (option == 'p')
        return true;   /* the prompt will ask for it */
    // An unknown printable code, such as -x, is named in the message. Code 0 or an unprintable
    // code gets the generic message instead.
    if (option && isprint(option))
        fprintf(stderr, "Unknown option `-%c'.\n", option);
    else
        fprintf(stderr, "One or more options missing\n");
    return false;
}

SetupParse parseSetupOptions(int argc, char **argv)
{
    SetupOptions &o = setupOptions;
    // getopt's own messages are switched off so that parserError reports every problem. Setting
    // optind restarts the scan at argv[1] on each call.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'h':
            // Options after --help are never read, while options before it are already in the
            // record.
            printUsage();
            return PARSE_DONE;
        case 'v':
            // As with help, later options are skipped and the run ends with status 0.
            printVersion();
            return PARSE_DONE;
        case 'a':
            setArchCode(optarg);
            debugLog("setting arch = %s", o.archCode);
            break;
        case '2': o.noScripts = 1; break;
        case '9': o.silent = 1; break;
        // --binary-only implies a module retrieval.
        case '[':
            o.getModule = 1;
            o.binaryOnly = 1;
            break;
        case 'u': setText(&o.adminUser, optarg); break;
        case 'p': setText(&o.adminPassword, optarg); break;
        case '8': setText(&o.installBaseOverride, optarg); break;
        case '%': o.defaults = 1; break;
        case '1': o.getModule = 1; break;
        case '0': o.getHttpsPort = 1; break;
        case 'B': o.force = 1; break;
        case '+': o.getHttpPort = 1; break;
        // tarballName is a fixed array, so snprintf cuts a longer name to fit. --tarball-only also
        // implies a header-only retrieval with no prebuilt binary.
        case 'l':
            snprintf(o.tarballName, sizeof o.tarballName, "%s", optarg);
            o.headerOnly = 1;
            o.getModule = 1;
            o.noBinary = 1;
            break;
        case '$':
            // A custom version also rules out the prebuilt binary.
            setText(&o.versionText, optarg);
            o.noBinary = 1;
            break;
        case 'r':
            // Only the exact lower-case words are accepted. Anything else returns PARSE_FAILED,
            // and the options read before it stay in the record.
            if (strcmp(optarg, "quillan") == 0) {
                o.moduleType = MODULE_TYPE_QUILLAN;
            } else if (strcmp(optarg, "zlt") == 0) {
                o.moduleType = MODULE_TYPE_ZLT;
            } else {
                userPrintf("ERROR: Valid arguments to --module-type are quillan or zlt\n");
                return PARSE_FAILED;
            }
            break;
        case 'c': setText(&o.serverHttpPort, optarg); break;
        case 'z': setText(&o.serverHttpsPort, optarg); break;
        case 'd':
            // A path longer than moduleDir is cut to fit, the same way as tarballName.
            snprintf(o.moduleDir, sizeof o.moduleDir, "%s", optarg);
            debugLog("Setting new destination directory: %s\n", o.moduleDir);
            break;
        case '3': o.debug = 1; break;
        case 'k':
            // Naming a kernel directory also turns off the distribution scripts.
            setText(&o.kernelDir, optarg);
            o.noScripts = 1;
            break;
        // --test-connection runs inside the module retrieval, so it switches getModule on as well.
        case '4':
            o.getModule = 1;
            o.testConnection = 1;
            break;
        case '5':
            o.getModule = 1;
            o.noBinary = 1;
            break;
        case '7':
            o.getModule = 1;
            o.beta = 1;
            break;
        case '6':
            o.getModule = 1;
            o.headerOnly = 1;
            break;
        case 'j': setText(&o.agentPort, optarg); break;
        case ':':
            // Any other value is reported, but parsing goes on and agentDebug keeps its earlier
            // value.
            if (strcmp(optarg, "on") == 0)
                o.agentDebug = 1;
            else if (strcmp(optarg, "off") == 0)
                o.agentDebug = 0;
            else
                userPrintf("Invalid option for --agent-debug\n");
            break;
        case 'E':
            o.getKey = 1;
            setText(&o.keyUrl, optarg);
            break;
        case 'C':
            o.removeKey = 1;
            setText(&o.keyToRemove, optarg);
            break;
        case 'D': o.listKeys = 1; break;
        case 'I': setText(&o.keyFileName, optarg); break;
        case 'H': o.stdinKey = 1; break;
        case 'J': setText(&o.host, optarg); break;
        // With opterr at 0, getopt_long returns '?' both for unknown options and for missing
        // arguments, and puts the offending code in optopt.
        case '?':
            if (!parserError(optopt))
                return PARSE_REFUSED;
            break;
        // A code that has no case here gets the generic message and refuses the command line.
        default:
            if (!parserError(0))
                return PARSE_REFUSED;
            break;
        }
    }
    // Leftover words are only listed; they never make parsing fail.
    for (int i = optind; i < argc; i++)
        userPrintf("Non-option argument %s\n", argv[i]);
    return PARSE_OK;
}

void printVersion(void)
{
    // The version and build numbers are fixed in the format arguments.
    userPrintf("%s (Kelvane Backup Setup/Custom kernel installer) %d.%d.%d build %d\nBuild Date: %s\n",
               PROGRAM_NAME, 3, 5, 0, 9217, "2010/03/02 13:49:12");
    userPrintf("---\n");
}

void printUsage(void)
{
    // These four install checks decide which groups appear. For example, with only an agent
    // installed, the text shows the zlt heading, the agent group and the key options; with a
    // server installed as well, the server group follows.
    bool agentOnly = isAgentOnlyInstall();
    bool zlt = isZltInstall();
    bool agent = isAgentInstalled();
    bool server = isServerInstalled();

    printVersion();
    // The quillan heading appears only for an agent-only install where the other three checks are
    // false; every other combination says zlt.
    if (agentOnly && !zlt && !agent && !server)
        userPrintf("Builds quillan kernel modules\n");
    else
        userPrintf("Builds zlt kernel modules\n");
    userPrintf("\t--version\n");
    userPrintf("\t--help\n");
    if (agentOnly || zlt || agent) {
        userPrintf("Agent options:\n");
        userPrintf("--------------\n");
        userPrintf("\t--get-module           : Retrieve a kernel module\n");
        userPrintf("\t--no-scripts           : Dont run internal scripts for kernel module\n");
        userPrintf("\t--tarball-only <file>  : Build a tarball only\n");
        userPrintf("\t--custom-version [major].[minor].[build].[release]\n");
        userPrintf("\t--module-type [zlt|quillan]\n");
        userPrintf("\t--dest <destination>   : Destination for the kernel module\n");
        userPrintf("\t--kernel-dir <source>  : Specify the kernel directory\n");
        userPrintf("\t--test-connection      : Tests the connection to the servers\n");
        userPrintf("\t--no-binary            : build everything, dont use a pre-built binary module\n");
        userPrintf("\t--binary-only          : Get a binary module only, dont build a module from headers\n");
        userPrintf("\t--silent               : Operate silently\n");
        userPrintf("\t--beta                 : Retrieve a beta driver (if it exists)\n");
        // The key options need the agent group to be shown while agentOnly and zlt are both false,
        // which leaves only the case of an installed agent.
        if (!agentOnly && !zlt) {
            userPrintf("\t--get-key <url>        : Retrieve a key from a nvxserver\n");
            userPrintf("\tValid Key urls:\n");
            userPrintf("\t\thttps://<server>:<port>\n");
            userPrintf("\t\thttps://<server>\n");
            userPrintf("\t\thttp://<server>:<port>\n");
            userPrintf("\t\thttp://<server>\n");
            userPrintf("\t\t<server>:<port> (http assumed)\n");
            userPrintf("\t\t<server>        (http assumed)\n");
            userPrintf("\t--remove-key <name>    : Remove a key\n");
            userPrintf("\t--list-keys            : Lists all installed keys\n");
            userPrintf("\t--stdin-key            : Enters a key from stdin\n");
            userPrintf("\t--key-filename <name>  : The name of the key file. Generated if none specified\n");
        }
    }
    // The server group depends only on the server check, so it can appear on its own or after the
    // agent group.
    if (server) {
        userPrintf("Server options:\n");
        userPrintf("---------------\n");
        userPrintf("\t--user <username>      : Sets the username for the nvx server\n");
        userPrintf("\t--pass <password>      : Sets the password for the nvx server\n");
        userPrintf("\t--http-port <port>     : Sets the http port for the nvx server\n");
        userPrintf("\t--https-port <port>    : Sets the https port for the nvx server\n");
        userPrintf("\t--force <port>         : Force setting of values\n");
        userPrintf("\t--get-https-port       : Returns the currently configured https port\n");
        userPrintf("\t--get-http-port        : Returns the currently configured http port\n");
    }
}
