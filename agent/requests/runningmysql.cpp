#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/requests/backuprequest.h"

/* Largest command line read, and longest line of a defaults file. */
static const size_t CMDLINE_MAX = 131072;
static const size_t DEFAULTS_LINE_MAX = 4108;

/* The data directory path lies on the device: its file system's device
 * number is the device node's. */
static bool pathOnDevice(const std::string &path, const char *devicePath)
{
    struct stat dir, dev;
    if (path.empty() || stat(path.c_str(), &dir) != 0 || stat(devicePath, &dev) != 0)
        return false;
    return S_ISBLK(dev.st_mode) && dir.st_dev == dev.st_rdev;
}

/* The value after key in arg, when arg holds key with a non-empty value. */
static bool valueAfter(const std::string &arg, const char *key, std::string *value)
{
    size_t at = arg.find(key);
    if (at == std::string::npos)
        return false;
    *value = arg.substr(at + strlen(key));
    return !value->empty();
}

/* The first "/mysqld" of the path ends it; MariaDB's server is "mariadbd"
 * (mysqld being a link to it), which /proc/<pid>/exe names. */
static bool isMySQLServerProgram(const char *path)
{
    for (const char *name : {"/mysqld", "/mariadbd"}) {
        const char *at = strstr(path, name);
        if (at && at[strlen(name)] == 0)
            return true;
    }
    return false;
}

bool isMySQLDataOnDevice(const char *cmdlinePath, const char *devicePath)
{
    int fd = open(cmdlinePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<char> buf(CMDLINE_MAX);
    size_t got = 0;
    ssize_t n;
    while (got < buf.size() && (n = read(fd, buf.data() + got, buf.size() - got)) > 0)
        got += (size_t)n;
    close(fd);
    std::string defaults;
    for (size_t i = 0; i < got;) {
        size_t end = i;
        while (end < got && buf[end])
            end++;
        std::string arg(buf.data() + i, end - i), value;
        if (valueAfter(arg, "--datadir=", &value) && pathOnDevice(value, devicePath))
            return true;
        if (valueAfter(arg, "--defaults-file=", &value))
            defaults = value;
        i = end + 1;
    }
    if (defaults.empty())
        return false;
    FILE *f = fopen(defaults.c_str(), "re");
    if (!f)
        return false;
    std::vector<char> line(DEFAULTS_LINE_MAX);
    bool found = false;
    while (!found && fgets(line.data(), (int)line.size(), f)) {
        std::string l(line.data());
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        std::string value;
        if (valueAfter(l, "datadir=", &value) && pathOnDevice(value, devicePath))
            found = true;
    }
    fclose(f);
    return found;
}

bool findRunningMySQL(const char *devicePath, const char *procDir)
{
    DIR *d = opendir(procDir);
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string base = std::string(procDir) + "/" + e->d_name;
        std::string exe = base + "/exe";
        struct stat st;
        char target[4097];
        if (stat(exe.c_str(), &st) != 0)
            continue;
        ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (!isMySQLServerProgram(target))
            continue;
        if (isMySQLDataOnDevice((base + "/cmdline").c_str(), devicePath))
            found = true;
    }
    closedir(d);
    return found;
}
