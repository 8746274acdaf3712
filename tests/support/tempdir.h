/*
 * A private temporary directory (mkdtemp), removed with everything in it
 * when the holder goes.
 */
#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H

#include <stdlib.h>

#include <string>

class TempDir {
public:
    std::string path;

    explicit TempDir(const char *prefix = "test")
    {
        std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(&t[0]))
            path = t;
    }
    ~TempDir()
    {
        if (!path.empty()) {
            int rc = system(("rm -rf '" + path + "'").c_str());
            (void)rc;
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    /* The path of name inside the directory. */
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

#endif
