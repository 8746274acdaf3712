/*
 * Keeps the agent's configuration file as a list of lines in memory, read once per run, and
 * rewrites it whole through a temporary file, a hard-linked backup and a rename. loadAgentConfig
 * fills agentConfigLines and sets a flag so later loads return at once; forgetAgentConfig clears
 * both. setAgentPort and setAgentDebug go through setAgentValue, which loads, replaces or adds the
 * key's line and saves.
 */
#include "setup/agentconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/net.h"
#include "setup/options.h"
#include "setup/output.h"

std::vector<std::string> agentConfigLines;
static bool agentConfigLoaded = false;

void forgetAgentConfig(void)
{
    agentConfigLines.clear();
    agentConfigLoaded = false;
}

int loadAgentConfig(const char *path)
{
    // A second call keeps the lines already held, including edits not yet saved, and does not
    // reopen path.
    if (agentConfigLoaded) {
        debugLog("File was already read: %zu", agentConfigLines.size());
        return 1;
    }
    debugLog("Loading config file %s", path);
    FILE *f = fopen(path, "r");
    if (!f) {
        userPrintf("Could not open configuration file\n");
        return 0;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    // getline grows line as needed; a last line without a line feed is kept as it is, and a read
    // error ends the loop just as end of file does.
    while ((n = getline(&line, &size, f)) > 0) {
        if (line[n - 1] == '\n')
            line[n - 1] = '\0';
        debugLog("%s", line);
        agentConfigLines.push_back(line);
    }
    free(line);
    fclose(f);
    agentConfigLoaded = true;
    debugLog("Config file loaded");
    debugLog("Returning from reading logfile");
    return 1;
}

/* The directory's entry for a renamed file is on disk. */
static void syncDirectoryOf(const std::string &path)
{
    std::string copy = path;
    int fd = open(dirname(&copy[0]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int saveAgentConfig(const char *path)
{
    std::string target = path, temporary = target + ".tmp", backup = target + ".bak";
    debugLog("checking existence of '%s'", path);
    struct stat st;
    bool exists = stat(path, &st) == 0;
    // A new file gets 0644; an existing one keeps its permission bits, and the fchmod below
    // applies them whatever the umask is.
    mode_t mode = exists ? (st.st_mode & 07777) : 0644;

    debugLog("Saving '%s'", temporary.c_str());
    // O_NOFOLLOW refuses a symbolic link at the temporary name; O_TRUNC discards anything left
    // there by an earlier failed save.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    std::string text;
    for (const std::string &line : agentConfigLines)
        text += line + "\n";
    ok = ok && writeAll(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        userPrintf("Could not save output file\n");
        unlink(temporary.c_str());
        return 0;
    }

    /* The previous file stays as the backup; the agent's file is never
     * missing, not even for a moment. */
    if (exists) {
        debugLog("Exists. Keeping '%s' as '%s'", path, backup.c_str());
        // The backup is a hard link, so path still names the old file until the rename; an old
        // backup is removed first because link fails on an existing name.
        if ((unlink(backup.c_str()) != 0 && errno != ENOENT) || link(path, backup.c_str()) != 0) {
            userPrintf("Failed to create backup file: %s\n", strerror(errno));
            unlink(temporary.c_str());
            return 0;
        }
        debugLog("Rename successful");
    }
    if (rename(temporary.c_str(), path) != 0) {
        userPrintf("Could not save output file\n");
        unlink(temporary.c_str());
        return 0;
    }
    // Syncing the directory makes the rename itself durable, not only the file's contents.
    syncDirectoryOf(target);
    return 1;
}

/* Sets every line beginning with key to key followed by value, or adds
 * one; 0 set, 1 failed. */
static int setAgentValue(const char *key, int value)
{
    char *base = getInstallBase();
    std::string path = std::string(base) + "/conf/agent_config";
    free(base);
    if (!loadAgentConfig(path.c_str())) {
        userPrintf("Could not read agent configuration file\n");
        return 1;
    }
    std::string line = std::string(key) + std::to_string(value);
    bool found = false;
    for (std::string &l : agentConfigLines) {
        // Matches by prefix, so every line starting with key is replaced, not only the first.
        if (l.compare(0, strlen(key), key) == 0) {
            debugLog("found Port entry = %s\n", l.c_str());
            l = line;
            found = true;
        }
    }
    if (!found) {
        debugLog("Adding port value to end");
        agentConfigLines.push_back(line);
    }
    if (!saveAgentConfig(path.c_str())) {
        userPrintf("Could not save config file\n");
        return 1;
    }
    return 0;
}

int setAgentPort(const char *text)
{
    if (!text) {
        userPrintf("agent port cannot be null");
        return 1;
    }
    int port = atoi(text);
    if (port < 1 || port > 65535) {
        userPrintf("Invalid port range");
        return 1;
    }
    return setAgentValue("LocalPort=", port);
}

int setAgentDebug(int value)
{
    return setAgentValue("Debug=", value);
}
