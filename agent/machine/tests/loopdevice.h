/*
 * Shell commands and loop devices for the engine's tests of disks and
 * file systems: images made by sfdisk and mkfs, seen through losetup.
 */
#ifndef AGENT_ENGINE_TESTS_LOOPDEVICE_H
#define AGENT_ENGINE_TESTS_LOOPDEVICE_H

#include <stdio.h>

#include <string>

/* The command's standard output, its final newlines taken off. */
inline std::string commandOutput(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

/* A loop device over a file (the first free one), detached when it goes;
 * with partScan the kernel may be asked to read its partition table
 * (BLKRRPART).  path is empty when none could be had. */
class LoopDevice {
public:
    std::string path;
    explicit LoopDevice(const std::string &file, bool partScan = false)
    {
        path = commandOutput(std::string("losetup ") + (partScan ? "-P " : "") + "-f --show '" + file + "'");
    }
    ~LoopDevice()
    {
        if (!path.empty())
            commandOutput("losetup -d " + path);
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
};

#endif
