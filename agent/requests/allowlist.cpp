#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/conn/allowedservers.h"
#include "agent/proto/protocol.h"
#include "agent/requests/service.h"
#include "runtime/buffer.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/net.h"

/* Temporary names are longer than any server name, so that a key file left
 * by a crash is never loaded as a server's, and the next list removes it. */
static const char TEMP_NAME[] = ".incoming-server-key.XXXXXX";

struct AllowedPair {
    char *address;
    char *key;      /* PEM text */
    u32 keyLen;
};

static void freePairs(std::vector<AllowedPair> &pairs)
{
    for (AllowedPair &p : pairs) {
        free(p.address);
        free(p.key);
    }
    pairs.clear();
}

/* One pair, checked; 1 after its line when it is bad. */
static int readPair(EncMsg *m, AllowedPair *p)
{
    u32 addressLen = 0;
    if (encMsgReadStringLen(m, "ip address", &p->address, &addressLen) ||
        encMsgReadStringLen(m, "public key", &p->key, &p->keyLen))
        return 1;
    if (addressLen != strlen(p->address) || !isServerAddressName(p->address)) {
        logMessage(0, "Invalid server allow IP (%s)", p->address);
        return 1;
    }
    EVP_PKEY *key = nullptr;
    if (readPublicKeyText(p->key, p->keyLen, &key)) {
        logMessage(0, "Invalid public key for server allow IP (%s)", p->address);
        return 1;
    }
    EVP_PKEY_free(key);
    return 0;
}

/* The whole list, every pair checked, and its end; 1 when any of it is bad. */
static int readAllowList(EncMsg *m, std::vector<AllowedPair> &pairs)
{
    u32 count;
    if (encMsgReadUINT32(m, "number of backup allow servers", &count))
        return 1;
    /* A pair takes at least its two length words. */
    if (count > MAX_ALLOWED_SERVERS || (u64)count * 8 > m->avail) {
        logMessage(0, "Invalid number of backup allow servers (%u)", count);
        return 1;
    }
    for (u32 i = 0; i < count; i++) {
        pairs.push_back(AllowedPair{nullptr, nullptr, 0});
        if (readPair(m, &pairs.back()))
            return 1;
    }
    u32 finish;
    if (encMsgReadUINT32(m, "server allow finish", &finish))
        return 1;
    return checkExpectedValue(PROT_SERVER_ALLOW_LIST_END, finish);
}

static void removeAll(const std::vector<std::string> &paths)
{
    for (const std::string &p : paths)
        unlink(p.c_str());
}

/* The key text into a new file of dir under a temporary name (*temp). */
static int writeTempKey(const std::string &dir, const AllowedPair &p, std::string *temp)
{
    *temp = dir + "/" + TEMP_NAME;
    int fd = mkostemp(&(*temp)[0], O_CLOEXEC);
    if (fd < 0) {
        logErrno(0, errno, "Error opening server allow file (%s)", (dir + "/" + p.address).c_str());
        temp->clear();
        return 1;
    }
    int rc = 0;
    if (fchmod(fd, 0644) != 0 || writeAll(fd, p.key, p.keyLen) != (ssize_t)p.keyLen || fsync(fd) != 0) {
        logErrno(0, errno, "Error writing server allow file (%s)", (dir + "/" + p.address).c_str());
        rc = 1;
    }
    if (close(fd) != 0 && rc == 0) {
        logErrno(0, errno, "Error writing server allow file (%s)", (dir + "/" + p.address).c_str());
        rc = 1;
    }
    return rc;
}

/* Removes every entry of dir that names no server of the list. */
static int pruneAllowDir(const std::string &dir, const std::vector<AllowedPair> &pairs)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        logErrno(0, errno, "failed to open dir(%s)", dir.c_str());
        return 1;
    }
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        bool listed = false;
        for (const AllowedPair &p : pairs)
            listed = listed || strcmp(p.address, e->d_name) == 0;
        if (listed)
            continue;
        std::string path = dir + "/" + e->d_name;
        logDebug(0, "removing backup server file (%s)", path.c_str());
        if (unlink(path.c_str()) != 0)
            logErrno(0, errno, "Could not remove backup server allow file (%s)", path.c_str());
    }
    closedir(d);
    return 0;
}

/* The list into dir: every key under a temporary name first, then the
 * renames, then the pruning. */
static int replaceAllowDir(const std::string &dir, const std::vector<AllowedPair> &pairs)
{
    std::vector<std::string> temps;
    for (const AllowedPair &p : pairs) {
        std::string temp;
        logDebug(0, "writing backup server file (%s)", (dir + "/" + p.address).c_str());
        int rc = writeTempKey(dir, p, &temp);
        if (!temp.empty())
            temps.push_back(temp);
        if (rc) {
            removeAll(temps);
            return 1;
        }
    }
    for (size_t i = 0; i < pairs.size(); i++) {
        std::string path = dir + "/" + pairs[i].address;
        if (rename(temps[i].c_str(), path.c_str()) != 0) {
            logErrno(0, errno, "Error writing server allow file (%s)", path.c_str());
            removeAll(std::vector<std::string>(temps.begin() + (long)i, temps.end()));
            return 1;
        }
    }
    return pruneAllowDir(dir, pairs);
}

/* <dbdir>/backup.allow, made when missing; 1 when it cannot be had. */
static int allowDir(std::string *dir)
{
    *dir = std::string(agentOptions->dbdir) + "/backup.allow";
    if (dir->size() >= MAX_PATH_LENGTH) {
        logMessage(0, "path (%s) exceeds max path length (%i)", dir->c_str(), MAX_PATH_LENGTH);
        return 1;
    }
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        logErrno(0, errno, "Could not create server allow directory (%s)", dir->c_str());
        return 1;
    }
    return 0;
}

int authServerListStart(CodeEvent *, EncMsg *m, void *userData)
{
    AgentProp *p = (AgentProp *)userData;
    std::vector<AllowedPair> pairs;
    std::string dir;
    int rc = readAllowList(m, pairs);
    if (rc == 0)
        rc = allowDir(&dir);
    if (rc == 0) {
        /* One list at a time: two servers sending theirs at once each
         * leave the directory as their whole list, one after the other. */
        int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            logErrno(0, errno, "failed to open dir(%s)", dir.c_str());
            rc = 1;
        } else {
            rc = replaceAllowDir(dir, pairs);
        }
        if (lock >= 0)
            close(lock);
    }
    freePairs(pairs);
    if (rc)
        return 1;
    return sendCode(p->sockWrite, PROT_SERVER_ALLOW_LIST_DONE);
}
