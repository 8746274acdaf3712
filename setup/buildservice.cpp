/*
 * Gets a kernel module from a remote build service over HTTPS. retrieveKernelModule either only
 * tests the connection, or first asks for a prebuilt module keyed by MD5 digests of /proc/version
 * and, when readable, the modules' vermagic; otherwise it gathers and packs kernel headers, then
 * keeps the package for an offline build or uploads it and follows the service's redirects and
 * status pages. Whether a module arrived is read from the shared moduleSaved flag, not from the
 * page text.
 */
#include "setup/buildservice.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include <openssl/evp.h>

#include "runtime/text.h"
#include "setup/command.h"
#include "setup/headers.h"
#include "setup/httpreply.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/scripts.h"
#include "setup/settings.h"
#include "setup/spinner.h"
#include "setup/tls.h"

/* Sizes of the request texts. */
#define QUERY_PATH_SIZE 4096
#define PROC_VERSION_SIZE 4096
#define VERMAGIC_LINE_SIZE 1024

char *md5Hex(const void *data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1)
        fatalExit("MD5 failed");
    // calloc zeroes the buffer, which md5ToHex needs because it appends after any text already
    // there; MD5_HEX_SIZE must hold 32 digits and the NUL.
    char *hex = (char *)calloc(1, MD5_HEX_SIZE);
    if (!hex)
        fatalExit("out of memory");
    md5ToHex(digest, hex);
    return hex;
}

char *readProcVersion(void)
{
    FILE *f = fopen("/proc/version", "r");
    if (!f) {
        userPrintf("ERROR: Could not open /proc/version: %s\n", strerror(errno));
        return nullptr;
    }
    char line[PROC_VERSION_SIZE] = "";
    char last[PROC_VERSION_SIZE] = "";
    // Keeps only the last fgets chunk; a line longer than the buffer arrives in pieces, so only
    // its last piece survives.
    while (fgets(line, sizeof line, f))
        memcpy(last, line, sizeof last);
    fclose(f);
    last[strcspn(last, "\n")] = '\0';
    debugLog("proc_version = [%s]", last);
    return copyText(last);
}

char *readKernelVermagic(void)
{
    struct utsname u;
    if (uname(&u) != 0)
        return nullptr;
    std::string depPath = std::string("/lib/modules/") + u.release + "/modules.dep";
    debugLog("Opening dep file: %s", depPath.c_str());
    FILE *f = fopen(depPath.c_str(), "r");
    if (!f) {
        userPrintf("Could not open '%s': %s\n", depPath.c_str(), strerror(errno));
        return nullptr;
    }
    debugLog("module file opened");
    debugLog("reading firse line");
    char line[VERMAGIC_LINE_SIZE] = "";
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (!got)
        return nullptr;
    debugLog("First line: %s", line);
    // modules.dep lines read "module path: dependencies", so the text before the first colon names
    // a module file that modinfo can read.
    char *colon = strchr(line, ':');
    if (!colon) {
        debugLog("didnt find expected delimiter");
        return nullptr;
    }
    *colon = '\0';
    if (strstr(u.release, "2.4.")) {
        debugLog("2.4 found, returning unknown vermagic");
        return nullptr;
    }
    debugLog("search=%s", line);
    // shellQuote makes the module path a single shell word in the popen command; 2>/dev/null keeps
    // modinfo's errors off the terminal.
    std::string command = "/sbin/modinfo -F vermagic " + shellQuote(line) + " 2>/dev/null";
    if (command.size() >= VERMAGIC_LINE_SIZE)
        return nullptr;
    debugLog("command = %s", command.c_str());
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return nullptr;
    char vermagic[VERMAGIC_LINE_SIZE] = "";
    got = fgets(vermagic, sizeof vermagic, p);
    pclose(p);
    // Only the first line of modinfo's output is kept; no output means no vermagic, and the query
    // then goes without mod_md5.
    if (!got || !*vermagic)
        return nullptr;
    vermagic[strcspn(vermagic, "\n")] = '\0';
    return copyText(vermagic);
}

char *buildGetRequest(const char *path)
{
    std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + serviceHost() + "\r\n\r\n\r\n";
    return copyText(request.c_str());
}

/* One GET of path; the reply (a new buffer, *length bytes) or null. */
static char *getFromService(const char *path, bool newline, size_t *length)
{
    char *request = buildGetRequest(path);
    char *reply = nullptr;
    // httpsRequest returns the reply's length or a negative value; on failure any partial reply is
    // freed here.
    int n = httpsRequest(request, (int)strlen(request), &reply, newline);
    free(request);
    if (n < 0) {
        free(reply);
        return nullptr;
    }
    *length = (size_t)n;
    return reply;
}

ModuleResult queryPrebuiltModule(void)
{
    char *procVersion = readProcVersion();
    if (!procVersion)
        return MODULE_ABORT;
    char *md5 = md5Hex(procVersion, strlen(procVersion));
    char *vermagic = readKernelVermagic();
    char path[QUERY_PATH_SIZE];
    // Two query forms: with the vermagic digest as mod_md5 when it could be read, without it
    // otherwise; both carry the kernel digest, module type and beta flag.
    if (vermagic) {
        char *modMd5 = md5Hex(vermagic, strlen(vermagic));
        debugLog("mod_info = %s, mod_md5 = %s\n", vermagic, modMd5);
        snprintf(path, sizeof path, "/cache-module.php?md5=%s&go=1&cmajor=%d&beta=%d&&nd=1&mod_md5=%s", md5,
                 setupOptions.moduleType, setupOptions.beta, modMd5);
        free(modMd5);
    } else {
        snprintf(path, sizeof path, "/cache-module.php?md5=%s&go=1&cmajor=%d&nd=1&&beta=%d", md5,
                 setupOptions.moduleType, setupOptions.beta);
    }
    free(procVersion);
    free(md5);
    free(vermagic);
    debugLog("url: %s", path);
    debugLog("checking url: '%s'", path);

    size_t length = 0;
    char *reply = getFromService(path, true, &length);
    // A failed request counts as no prebuilt module, so the caller goes on to a build; only an
    // unreadable /proc/version aborts.
    if (!reply)
        return MODULE_FAILED;
    debugLog("checking to see if we got something back");
    char *text = nullptr;
    int code = parseHttpReply(reply, length, &text);
    free(reply);
    /* Found means saved: a page that merely mentions a file name is no
     * module. */
    bool found = code == 200 && moduleSaved;
    debugLog("data = %s", text ? text : "");
    free(text);
    return found ? MODULE_DONE : MODULE_FAILED;
}

int testBuildServiceConnection(void)
{
    size_t length = 0;
    char *reply = getFromService("/index.php", false, &length);
    if (!reply)
        return 0;
    char *text = nullptr;
    int code = parseHttpReply(reply, length, &text);
    free(reply);
    free(text);
    // Returns the HTTP status, or 0 when the request failed; the caller treats any nonzero status
    // as connected.
    return code;
}

/* Saves the package under the tarball name for an offline build. */
static ModuleResult keepPackageForOfflineBuild(void)
{
    if (!setupOptions.tarballName[0]) {
        userPrintf("new tar filename isnt set\n");
        return MODULE_ABORT;
    }
    userPrintf("Header package created '%s'\n", setupOptions.tarballName);
    userPrintf("visit https://%s/ to do an offline module build\n", serviceHost());
    userPrintf("After it is complete, you will need to copy the module to /lib/modules/kelvane\n");
    // The empty file is created only to check that the name can be written; rename then moves the
    // package over it.
    FILE *f = fopen(setupOptions.tarballName, "wb");
    if (!f) {
        userPrintf("Couldnt open file '%s': '%s'\n", setupOptions.tarballName, strerror(errno));
        return MODULE_FAILED;
    }
    fclose(f);
    if (rename(kernelPackagePath, setupOptions.tarballName) != 0) {
        userPrintf("Couldnt save file '%s': '%s'\n", setupOptions.tarballName, strerror(errno));
        return MODULE_FAILED;
    }
    return MODULE_DONE;
}

/* Follows the service's redirects and status pages from the upload's
 * reply to the module: MODULE_DONE when a module was saved. */
static ModuleResult followBuild(char *reply, size_t length)
{
    ModuleResult result = MODULE_FAILED;
    char *text = nullptr;
    for (;;) {
        free(text);
        text = nullptr;
        // A zero length ends the loop; reply is freed here because this path never reaches
        // parseHttpReply.
        if (length == 0) {
            userPrintf("No reply from server\n");
            free(reply);
            break;
        }
        int code = parseHttpReply(reply, length, &text);
        free(reply);
        reply = nullptr;
        std::string next;
        // For 302 the parsed text is the next location to fetch, after a one-second pause with the
        // spinner advanced.
        if (code == 302) {
            debugLog("Forwarding to '%s'", text);
            next = text;
            showSpinner();
            sleep(1);
        } else if (code == 404) {
            fatalExit("internal error.\n");
        } else if (code != 200) {
            userPrintf("unknown return '%d'\n", code);
            break;
        } else {
            showSpinner();
            sleep(1);
            // A 200 page without a STATUS comment is the final page: moduleSaved decides the
            // result, and the page is shown only when nothing was saved.
            if (!text || !strstr(text, "<!-- STATUS:")) {
                if (text && !moduleSaved)
                    userPrintf("%s", text);
                result = moduleSaved ? MODULE_DONE : MODULE_FAILED;
                break;
            }
            // STATUS goes to the spinner, PERCENT and AVGTIME are only logged, and URL is the next
            // page to poll.
            char *status = statusCommentValue(text, "<!-- STATUS: ");
            char *percent = statusCommentValue(text, "<!-- PERCENT: ");
            char *average = statusCommentValue(text, "<!-- AVGTIME: ");
            char *url = statusCommentValue(text, "<!-- URL: ");
            snprintf(spinner.statusText, sizeof spinner.statusText, "%s", status ? status : "");
            debugLog("status_text = %s", spinner.statusText);
            debugLog("percent = %s", percent ? percent : "");
            debugLog("avgtime = %s", average ? average : "");
            debugLog("url_text = %s", url ? url : "");
            free(status);
            free(percent);
            free(average);
            if (!url || !*url) {
                free(url);
                userPrintf("\nStatus page from the build service has no URL to follow\n");
                break;
            }
            next = url;
            free(url);
        }
        // Each later request is a plain GET; result stays MODULE_FAILED unless a final 200 page
        // arrives after a module was saved.
        reply = getFromService(next.c_str(), false, &length);
        if (!reply) {
            userPrintf("No reply from server\n");
            break;
        }
    }
    free(text);
    if (!setupOptions.silent)
        userPrintf("\n");
    return result;
}

static int removeEntry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    (void)st;
    (void)ftw;
    debugLog("Removing %s", path);
    // With FTW_DEPTH each directory comes after its contents, reported as FTW_DP, so rmdir finds
    // it empty; errors are ignored and the walk always continues.
    if (flag == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

/* Removes the package's directory (ours, from mkdtemp) and everything in
 * it: the package, the /proc/version copy, whatever a failed packing left. */
static void removePackage(void)
{
    if (!kernelTempDir[0])
        return;
    debugLog("Removing tarball %s", kernelPackagePath);
    // FTW_PHYS keeps the walk from following symbolic links out of the package directory; clearing
    // kernelTempDir makes a second call do nothing.
    nftw(kernelTempDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    kernelTempDir[0] = '\0';
}

ModuleResult retrieveKernelModule(void)
{
    if (setupOptions.testConnection) {
        if (!setupOptions.silent)
            userPrintf("Checking connection to server\n");
        if (testBuildServiceConnection() != 0) {
            if (!setupOptions.silent)
                userPrintf("Connected successfully to '%s'\n", serviceHost());
            return MODULE_DONE;
        }
        if (!setupOptions.silent)
            userPrintf("Failed to connect to '%s'\n", serviceHost());
        return MODULE_FAILED;
    }

    if (!setupOptions.noBinary) {
        if (!setupOptions.silent)
            userPrintf("Checking for binary module\n");
        ModuleResult prebuilt = queryPrebuiltModule();
        debugLog("Attempt to retrieve binary module: %d", prebuilt == MODULE_DONE);
        // MODULE_DONE and MODULE_ABORT end here; only MODULE_FAILED falls through to building,
        // unless binaryOnly forbids it.
        if (prebuilt != MODULE_FAILED)
            return prebuilt;
        if (!setupOptions.silent)
            userPrintf("No binary module found\n");
        debugLog("cacheonly=%d", setupOptions.binaryOnly);
        if (setupOptions.binaryOnly)
            return MODULE_FAILED;
    }

    if (!setupOptions.silent)
        userPrintf("Gathering kernel information\n");
    // A nonzero result from the distribution scripts aborts setup before any packing.
    if (runDistributionScripts())
        return MODULE_ABORT;
    if (!setupOptions.silent)
        userPrintf("Gathering kernel information complete.\n");

    ModuleResult result = MODULE_FAILED;
    if (createKernelHeadersPackage() != 0) {
        result = MODULE_FAILED;
    } else if (setupOptions.headerOnly) {
        result = keepPackageForOfflineBuild();
    } else {
        size_t length = 0;
        char *reply = uploadKernelPackage(&length);
        // followBuild takes ownership of reply and frees it on every path.
        result = followBuild(reply, length);
    }
    // Runs whether the build succeeded, failed or the package was kept under the tarball name,
    // which has by then been renamed out of the directory.
    removePackage();
    return result;
}
