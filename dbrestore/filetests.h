/*
 * The file tests every check rests on.  stat() follows symbolic links.  A
 * missing path is an answer; any other stat() failure (a path through a
 * regular file, a permission) throws ErrorException, which ends the run.
 */
#ifndef DBRESTORE_FILETESTS_H
#define DBRESTORE_FILETESTS_H

#include <string>

/* True when the path is missing or not a regular file; throws
 * "Stat failed on `path`". */
bool isNotRegularFile(const std::string &path);
/* True when the path is missing or not a directory; throws as above. */
bool isNotDirectory(const std::string &path);
/* 1 when stat() succeeds, 0 when the path is missing; throws
 * "Stat failed on: path". */
int fileExists(const std::string &path);

#endif
