/*
 * vornadauth: the agent's user-authentication program for a machine
 * without a hosting control panel.  It checks a user name and password
 * against the machine's own accounts (the passwd and shadow files) and
 * answers as every authentication program does:
 *
 *   input   VORNAD_AUTH_ACCOUNT and VORNAD_AUTH_PASSWORD in the environment
 *   output  "auth_ok:1", "uid:<uid>", "gid:<gid>", "dir:home:<home>", "end"
 *           for a valid user; "auth_ok:0", "end" for any other
 *
 * An account is valid when its password hash (from the shadow file, or
 * from the passwd file when it holds one) is usable -- not empty, not
 * locked with "!" or "*" -- matches the password under crypt(3), and the
 * account has not expired.  When the answer cannot be had (a file that
 * cannot be read, no input), it prints no "end", so the agent takes the
 * run as failed; the reason goes to standard error.
 *
 * Usage: vornadauth [--passwd FILE] [--shadow FILE]; the agent runs it
 * without arguments, on /etc/passwd and /etc/shadow.
 */
#include <crypt.h>
#include <errno.h>
#include <pwd.h>
#include <shadow.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

struct Account {
    bool found = false;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string home;
    std::string hash;
};

/* The account of user in the passwd file; false when it cannot be read. */
bool readPasswd(const char *path, const char *user, Account *a)
{
    FILE *f = fopen(path, "re");
    if (!f) {
        fprintf(stderr, "vornadauth: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    struct passwd *p;
    while ((p = fgetpwent(f)) != nullptr) {
        if (strcmp(p->pw_name, user) == 0) {
            a->found = true;
            a->uid = p->pw_uid;
            a->gid = p->pw_gid;
            a->home = p->pw_dir ? p->pw_dir : "";
            a->hash = p->pw_passwd ? p->pw_passwd : "";
            break;
        }
    }
    fclose(f);
    return true;
}

/* The hash of user in the shadow file, for an account whose passwd entry
 * points there; an expired account gets no usable hash.  False when the
 * file cannot be read. */
bool readShadow(const char *path, const char *user, Account *a)
{
    FILE *f = fopen(path, "re");
    if (!f) {
        fprintf(stderr, "vornadauth: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    a->hash.clear();
    struct spwd *s;
    while ((s = fgetspent(f)) != nullptr) {
        if (strcmp(s->sp_namp, user) != 0)
            continue;
        long today = (long)(time(nullptr) / 86400);
        if (s->sp_expire > 0 && today >= s->sp_expire)
            break;
        a->hash = s->sp_pwdp ? s->sp_pwdp : "";
        break;
    }
    fclose(f);
    return true;
}

/* Whether password matches hash, compared in time independent of where
 * they differ. */
bool matches(const char *password, const std::string &hash)
{
    if (hash.empty() || hash[0] == '!' || hash[0] == '*')
        return false;
    static struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *got = crypt_r(password, hash.c_str(), &data);
    if (!got || got[0] == '*' || strlen(got) != hash.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < hash.size(); i++)
        diff |= (unsigned char)(got[i] ^ hash[i]);
    return diff == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *passwdPath = "/etc/passwd";
    const char *shadowPath = "/etc/shadow";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--passwd") == 0 && i + 1 < argc) {
            passwdPath = argv[++i];
        } else if (strcmp(argv[i], "--shadow") == 0 && i + 1 < argc) {
            shadowPath = argv[++i];
        } else {
            fprintf(stderr, "usage: vornadauth [--passwd FILE] [--shadow FILE]\n");
            return 2;
        }
    }
    const char *user = getenv("VORNAD_AUTH_ACCOUNT");
    const char *password = getenv("VORNAD_AUTH_PASSWORD");
    if (!user || !password) {
        fprintf(stderr, "vornadauth: VORNAD_AUTH_ACCOUNT and VORNAD_AUTH_PASSWORD must be set\n");
        return 2;
    }
    Account a;
    if (!readPasswd(passwdPath, user, &a))
        return 1;
    if (a.found && a.hash == "x" && !readShadow(shadowPath, user, &a))
        return 1;
    if (a.found && matches(password, a.hash))
        printf("auth_ok:1\nuid:%u\ngid:%u\ndir:home:%s\nend\n", a.uid, a.gid, a.home.c_str());
    else
        printf("auth_ok:0\nend\n");
    return fflush(stdout) == 0 ? 0 : 1;
}
