/*
 * The upload of the kernel headers package to the module build service:
 * one multipart form, lines ended by a line feed alone, as the service
 * has always been sent it -- including the two line feeds after the
 * declared length.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "setup/buildservice.h"
#include "setup/headers.h"
#include "setup/meter.h"
#include "setup/options.h"
#include "setup/output.h"
#include "setup/settings.h"
#include "setup/tls.h"

// Every boundary line, the Content-Type header and the closing line all use this one string.
// Changing it in one place without the others would break the form.
static const char BOUNDARY[] = "---------------------------4664151417711";

/* Room for the request head. */
#define REQUEST_HEAD_SIZE 131072

/* One form field: its head, the value and, unless the value brings its
 * own, a line feed. */
static std::string formPart(const char *name, const std::string &value)
{
    // For example, formPart("nd", "1") gives "--" BOUNDARY "\nContent-Disposition: form-data;
    // name=\"nd\"\n\n1\n". The body uses bare line feeds, while the request head uses CR LF.
    std::string part = std::string("--") + BOUNDARY + "\nContent-Disposition: form-data; name=\"" + name +
                       "\"\n\n" + value;
    // An empty value still gets a line feed. A value already ending in a line feed does not get a
    // second one.
    if (value.empty() || value.back() != '\n')
        part += "\n";
    return part;
}

// Sends the package at kernelPackagePath to the service as one multipart POST over TLS. It returns
// the zeroed reply buffer, which the caller owns, and stores the reply length in *length. Every
// check shown here ends the process through fatalExit or tlsFatalExit instead of returning.
char *uploadKernelPackage(size_t *length)
{
    struct stat st;
    if (stat(kernelPackagePath, &st) != 0)
        fatalExit("Could not find tarball");
    // An empty file is refused before any connection is made.
    if (st.st_size < 1)
        fatalExit("tarball is 0 bytes");
    FILE *package = fopen(kernelPackagePath, "rb");
    if (!package)
        fatalExit("Could not open tarball");
    if (!setupOptions.archCode[0])
        fatalExit("arch required");

    const InstallSettings &settings = installSettings();
    SSL_CTX *ctx = initTlsContext(settings.credentialFile.c_str(), "", settings.serviceCaFile.c_str());
    TlsConnection conn;
    const char *why = nullptr;
    // An unverified peer exits with the specific reason in why. Every other failed result gets the
    // generic message.
    TlsOpenResult opened = openTlsConnection(ctx, serviceHost(), setupOptions.servicePort, &conn, &why);
    if (opened == TLS_OPEN_NOT_VERIFIED)
        tlsFatalExit(why);
    if (opened != TLS_OPEN_OK)
        tlsFatalExit("SSL connect error");

    struct utsname u;
    if (uname(&u) != 0)
        fatalExit("uname failed");
    // The fields are sent in this order, with version only when versionText is set. MAX_FILE_SIZE
    // goes first.
    std::string parts = formPart("MAX_FILE_SIZE", "450000000") + formPart("arch", setupOptions.archCode);
    if (setupOptions.versionText)
        parts += formPart("version", setupOptions.versionText);
    parts += formPart("version_major", std::to_string(setupOptions.moduleType)) +
             formPart("beta", std::to_string(setupOptions.beta)) + formPart("uname", u.release) +
             formPart("vmk_client", "1") + formPart("nd", "1");
    // The blank line at the end of this head separates the file part's headers from the raw
    // package bytes that follow it.
    std::string fileHead = std::string("--") + BOUNDARY +
                           "\nContent-Disposition: form-data; name=\"userfile\"; filename=\"test.tar.gz\"\n"
                           "Content-Type: application/x-compressed\n\n";
    // The leading line feed ends the file bytes before the closing boundary.
    std::string trailer = std::string("\n--") + BOUNDARY + "--\n";
    // The declared body length covers exactly the four pieces written below. For a 1000-byte file
    // with 600 bytes of parts, a 150-byte file head and a 46-byte trailer, it would be 1796.
    long long contentLength = (long long)parts.size() + (long long)fileHead.size() + st.st_size + (long long)trailer.size();

    char *head = (char *)malloc(REQUEST_HEAD_SIZE);
    if (!head)
        fatalExit("Couldn't allocate request");
    // snprintf cuts the head at REQUEST_HEAD_SIZE and always terminates it, so the strlen below is
    // bounded.
    snprintf(head, REQUEST_HEAD_SIZE,
             "POST /process.php HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; "
             "en-US; rv:1.9.0.3) Gecko/2008092417 Firefox/3.0.3\r\nAccept: "
             "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
             "en-us,en;q=0.5\r\nAccept-Encoding: gzip,deflate\r\nAccept-Charset: "
             "ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\nContent-Type: "
             "multipart/form-data; boundary=%s\r\nContent-Length: %lld\r\n\r\n",
             serviceHost(), BOUNDARY, contentLength);

    debugLog("%s", head);
    debugLog("%s", parts.c_str());
    writeTlsAll(conn.ssl, head, strlen(head));
    free(head);

    // The meter is given the address of sent and contentLength as its total. sent is volatile so
    // every update is stored where the meter reads it.
    volatile u64 sent = 0;
    if (!setupOptions.silent)
        startProgressMeter("uploading kernel package", contentLength, &sent);
    debugLog("Writing post_buf");
    writeTlsAll(conn.ssl, parts.data(), parts.size());
    writeTlsAll(conn.ssl, fileHead.data(), fileHead.size());
    // sent never has trailer.size() added, so it stops that many bytes short of contentLength.
    sent += parts.size() + fileHead.size();

    debugLog("Sending tarball");
    char piece[TLS_PIECE_SIZE];
    // left counts down from the size taken by stat. Each read asks for at most one piece, and a
    // read returning nothing ends the process. Bytes beyond that size are never sent.
    long long left = st.st_size;
    while (left > 0) {
        size_t n = fread(piece, 1, left < (long long)sizeof piece ? (size_t)left : sizeof piece, package);
        if (n == 0)
            fatalExit("Failed to read data from file");
        writeTlsAll(conn.ssl, piece, n);
        sent += n;
        left -= (long long)n;
    }
    fclose(package);
    writeTlsAll(conn.ssl, trailer.data(), trailer.size());
    debugLog("Tarball sent");
    if (!setupOptions.silent)
        stopProgressMeter();
    debugLog("writing End of Document");
    writeTlsAll(conn.ssl, "\n\n", 2);

    if (!setupOptions.silent)
        userPrintf("Starting module build...\n");
    // calloc zeroes the buffer. The connection and context are released below, while the buffer
    // goes to the caller.
    char *reply = (char *)calloc(1, REPLY_BUFFER_SIZE);
    if (!reply)
        fatalExit("Couldn't allocate reply buffer");
    *length = readTlsReply(conn.ssl, reply, false, false);
    closeTlsConnection(&conn);
    freeTlsContext(ctx);
    return reply;
}
