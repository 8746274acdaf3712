/*
 * Reads the module build service's HTTP replies and saves a module that arrives as an attachment.
 * parseHttpReply splits the header from the body and recognises four exact status lines. For a 302
 * it hands back the Location value; for a 200 it lets saveModuleAttachment try to store the body
 * and sets moduleSaved when it does. statusCommentValue pulls a tagged value out of a returned
 * page. A reply that breaks the expected form ends the run with fatalExit.
 */
#include "setup/httpreply.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/files.h"
#include "runtime/net.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/spinner.h"

// Set only by parseHttpReply when a 200 reply carried an attachment that was written; never
// cleared here.
bool moduleSaved = false;

/* The length of a destination path (NUL included). */
#define DESTINATION_SIZE 4096

static bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool saveModuleAttachment(const char *head, const char *body, size_t bodyLength)
{
    debugLog("Checking if file is attached to post...");
    // A 200 reply without this header is an ordinary page, and the caller keeps its body as text.
    const char *disposition = strstr(head, "Content-Disposition: attachment;");
    if (!disposition)
        return false;
    const char *lineEnd = strstr(disposition, "\r\n");
    if (!lineEnd)
        fatalExit("malformed header in attachment");
    std::string line(disposition, (size_t)(lineEnd - disposition));
    size_t filename = line.find("filename=");
    if (filename == std::string::npos)
        fatalExit("unexpected filename");
    // Everything after the first '=' following "filename=" on the header line is taken as the
    // name. For example, "attachment; filename=drv.ko" gives "drv.ko".
    std::string name = line.substr(line.find('=', filename) + 1);
    /* The name comes from the peer: only its last component is a name in
     * the module directory (quotes, when sent, stay part of it). */
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // After stripping, a name such as "../" becomes empty and ends the run, so the file cannot
    // land outside moduleDir.
    if (name.empty() || name == "." || name == "..")
        fatalExit("unexpected filename");

    const char *sizeField = strstr(head, "Content-Length: ");
    if (!sizeField)
        fatalExit("no size specified in headers");
    errno = 0;
    char *end;
    // The length must be a positive number that fits, and the body must hold at least that many
    // bytes. Only the first size bytes are written.
    long long size = strtoll(sizeField + strlen("Content-Length: "), &end, 10);
    if (errno != 0 || size < 1)
        fatalExit("incorrect size specified in headers");
    if ((unsigned long long)size > bodyLength)
        fatalExit("Incomplete module: %zu of %lld bytes received", bodyLength, size);

    char destination[DESTINATION_SIZE];
    // A snprintf result at or above the buffer size means the path was cut short, and that is
    // treated as an error.
    if (snprintf(destination, sizeof destination, "%s/%s", setupOptions.moduleDir, name.c_str()) >=
        (int)sizeof destination)
        fatalExit("unable to open destination file");
    if (makeParentDirs(setupOptions.moduleDir, 0755) != 0)
        fatalExit("unable to open destination file");
    spinner.completion = SPINNER_SAVED;
    showSpinner();
    if (!setupOptions.silent)
        userPrintf("\nSaving kernel module to '%s'\n", destination);

    /* Whole or not at all: the agent must never find half a module. */
    std::string temporary = std::string(setupOptions.moduleDir) + "/.kelvane-module.XXXXXX";
    // The temp file lives in moduleDir itself so that the rename stays on one filesystem and
    // replaces the destination in a single step.
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        fatalExit("unable to open destination file");
    // mkostemp creates the file with mode 0600, so it is widened to 0644. fsync makes sure the
    // data is on disk before the rename makes it visible.
    bool written = fchmod(fd, 0644) == 0 && writeAll(fd, body, (size_t)size) == (ssize_t)size && fsync(fd) == 0;
    if (close(fd) != 0)
        written = false;
    // The temp file is removed on any failure, and errno is read before unlink can change it.
    if (!written || rename(temporary.c_str(), destination) != 0) {
        int err = errno;
        unlink(temporary.c_str());
        fatalExit("unable to write destination file '%s': %s", destination, strerror(err));
    }
    debugLog("wrote %lld bytes to disk", size);

    if (!setupOptions.silent) {
        userPrintf("Kernel module is now installed.\n");
        if (!isAgentOnlyInstall() && !isZltInstall())
            userPrintf("Use '/etc/init.d/nvx-agent restart' to load the new driver\n");
    }
    return true;
}

int parseHttpReply(const char *reply, size_t length, char **text)
{
    *text = nullptr;
    // memmem searches within length, so bytes after the header end, such as a binary body, are
    // never scanned for the terminator.
    const char *headEnd = (const char *)memmem(reply, length, "\r\n\r\n", 4);
    if (!headEnd)
        fatalExit("Header was null");
    std::string head(reply, (size_t)(headEnd - reply));
    debugLog("header = %s\n", head.c_str());
    // Each status line must match exactly, including the reason phrase. Any other status returns 0
    // and leaves *text null.
    if (!startsWith(reply, "HTTP/1.1 "))
        fatalExit("Invalid header returned from server");

    int code = 0;
    // The caller owns the Location copy returned in *text and follows it as the next request.
    if (startsWith(reply, "HTTP/1.1 302 Found\r\n")) {
        const char *location = strstr(head.c_str(), "Location: ");
        if (!location)
            fatalExit("No location specified in headers");
        location += strlen("Location: ");
        const char *end = strstr(location, "\r\n");
        if (!end)
            fatalExit("Location header malformed");
        *text = copyText(std::string(location, (size_t)(end - location)).c_str());
        debugLog("302 forward: %s", *text);
        code = 302;
    } else if (startsWith(reply, "HTTP/1.1 400 Bad Request\r\n")) {
        code = 400;
    } else if (startsWith(reply, "HTTP/1.1 404 Not Found\r\n")) {
        code = 404;
    } else if (startsWith(reply, "HTTP/1.1 200 OK\r\n")) {
        debugLog("Received 200");
        const char *body = headEnd + 4;
        size_t bodyLength = length - (size_t)(body - reply);
        // Both outcomes return 200. moduleSaved tells the caller whether *text is the saved
        // reply's header or a page body to inspect.
        if (saveModuleAttachment(head.c_str(), body, bodyLength)) {
            moduleSaved = true;
            *text = copyText(head.c_str());
        } else {
            *text = copyText(body);
            debugLog("body of reply: %s", *text);
        }
        debugLog("returning message body");
        return 200;
    }
    debugLog("returning http code %d", code);
    return code;
}

// Returns a new copy of the text after tag, or null when tag is absent. For example, with tag "S:
// ", the text "<!-- S: queued -->\n" gives "queued".
char *statusCommentValue(const char *text, const char *tag)
{
    const char *at = strstr(text, tag);
    if (!at)
        return nullptr;
    // The value runs to the end of the text before it is cut back at " -->", then at the first
    // newline, then at the first carriage return.
    std::string value = at + strlen(tag);
    size_t close = value.find(" -->");
    if (close != std::string::npos) {
        value.erase(close);
        debugLog("removing ' -->'  from end. eol=[%s]", value.c_str());
    }
    // std::min maps a missing character (npos) to the full size, so the erase then removes
    // nothing.
    value.erase(std::min(value.find('\n'), value.size()));
    value.erase(std::min(value.find('\r'), value.size()));
    debugLog("returning text: [%s]", value.c_str());
    return copyText(value.c_str());
}
