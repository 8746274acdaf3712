/*
 * Helpers for the tests that fork confined children: options naming a
 * chroot directory, a guard that restores the process-wide options, child
 * table and child waits, and the close of the privileged side's pipe ends.
 */
#ifndef AGENT_CONN_TESTS_PRIVSEPOPTIONS_H
#define AGENT_CONN_TESTS_PRIVSEPOPTIONS_H

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/conn/children.h"
#include "agent/conn/pipes.h"
#include "agent/conn/waits.h"
#include "agent/config/config.h"
#include "runtime/files.h"

/* Closes the privileged side's ends of a child's pipes, as the connection
 * process does once the child is done with. */
inline void closeParentEnds(ChildPipes *cp)
{
    for (int *fd : {&cp->parentRead, &cp->parentWrite})
        if (*fd >= 0)
            closeFd(*fd, "test");
    cp->parentRead = cp->parentWrite = -1;
}

/* Options for a confined child in dir (made root-owned, mode 0755), ids
 * 65534, installed as agentOptions until the guard goes. */
class PrivSepOptions {
public:
    AgentOptions opts;

    explicit PrivSepOptions(const std::string &dir, u32 maxclients = 4)
    {
        memset(&opts, 0, sizeof opts);
        copyString(opts.safedir, dir.c_str(), sizeof opts.safedir);
        copyString(opts.cachedir, dir.c_str(), sizeof opts.cachedir);
        opts.childuid = 65534;
        opts.childgid = 65534;
        opts.timeout = 5;
        opts.maxclients = maxclients;
        if (chown(dir.c_str(), 0, 0) != 0 || chmod(dir.c_str(), 0755) != 0)
            opts.safedir[0] = '\0';
        saved_ = agentOptions;
        savedWaits_ = childWaits;
        agentOptions = &opts;
        initRequestChildren(maxclients);
    }
    ~PrivSepOptions()
    {
        agentOptions = saved_;
        childWaits = savedWaits_;
        freeRequestChildren();
    }
    PrivSepOptions(const PrivSepOptions &) = delete;
    PrivSepOptions &operator=(const PrivSepOptions &) = delete;

private:
    AgentOptions *saved_;
    ChildWaits savedWaits_;
};

#endif
