/*
 * Answers through stat() whether a path is a regular file, a directory, or present at all; a
 * missing path is an ordinary answer and any other failure throws.
 */
#include "dbrestore/filetests.h"

#include <errno.h>
#include <sys/stat.h>

#include "dbrestore/errorexception.h"

namespace {

/* 0 with *st filled, 1 when the path is missing; throws otherwise. */
int statOrThrow(const std::string &path, struct stat *st)
{
    if (stat(path.c_str(), st) == 0)
        return 0;
    // errno is read straight after the failed stat(), before any other call can change it.
    if (errno == ENOENT)
        return 1;
    throw ErrorException("Stat failed on `%s`", path.c_str());
}

}  // namespace

bool isNotRegularFile(const std::string &path)
{
    struct stat st;
    // The short-circuit means st is never read when the path is missing.
    return statOrThrow(path, &st) != 0 || !S_ISREG(st.st_mode);
}

bool isNotDirectory(const std::string &path)
{
    struct stat st;
    return statOrThrow(path, &st) != 0 || !S_ISDIR(st.st_mode);
}

int fileExists(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return 1;
    if (errno == ENOENT)
        return 0;
    throw ErrorException("Stat failed on: %s", path.c_str());
}
