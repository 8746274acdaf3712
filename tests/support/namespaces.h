/*
 * Private namespaces for tests that need fixed ports or fixed paths: a
 * network namespace with its own loopback (port 443 is free there), and a
 * mount namespace whose mounts (overlays on /etc, tmpfs on /usr/src ...)
 * nobody else sees and which vanish with the test process.  Root only.
 */
#ifndef TESTS_SUPPORT_NAMESPACES_H
#define TESTS_SUPPORT_NAMESPACES_H

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* This process gets a network namespace of its own with loopback up. */
inline bool enterPrivateNetwork(void)
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

/* This process gets a mount namespace of its own (nothing propagates out).
 * Once per process: later calls only report the first one's result. */
inline bool enterPrivateMounts(void)
{
    static int done = -1;
    if (done < 0)
        done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done == 1;
}

/* An overlay on target whose changes land in scratch (a directory on a
 * real file system, not on an overlay): the test adds or hides files
 * under target without touching it. */
inline bool mountOverlay(const std::string &target, const std::string &scratch)
{
    std::string upper = scratch + "/upper", work = scratch + "/work";
    mkdir(scratch.c_str(), 0700);
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0700);
    std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
}

inline bool mountTmpfs(const std::string &target)
{
    return mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

#endif
