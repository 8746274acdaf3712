/*
 * What the kernel host harness (khharness.py run) tells the command it
 * runs, as a C++ test reads it.
 */
#ifndef KERNEL_HOST_TESTS_KHENV_H
#define KERNEL_HOST_TESTS_KHENV_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

struct KhEnv {
    std::string workdir = var("KH_WORKDIR");
    std::string mount = var("KH_MOUNT");
    std::string loop = var("KH_LOOP");
    std::string image = var("KH_IMAGE");
    std::string golden = var("KH_GOLDEN");
    std::string fuseFile = var("KH_FUSE_FILE");
    std::string log = var("KH_HOST_LOG");
    unsigned major = 0, minor = 0; /* the disk's (the loop device's) number */

    KhEnv() { sscanf(var("KH_DEV").c_str(), "%u:%u", &major, &minor); }
    /* Run by the harness, with a disk attached. */
    bool ready() const { return !workdir.empty() && !mount.empty() && major; }

    static std::string var(const char *name)
    {
        const char *v = getenv(name);
        return v ? v : "";
    }
};

#endif
