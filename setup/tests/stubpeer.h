/*
 * The scripted HTTP(S) peer of tests/peers/buildservice for the setup
 * tool's tests: test certificates made at test time, the peer started on
 * a port with a script of replies, and the requests it logged.
 */
#ifndef SETUP_TESTS_STUBPEER_H
#define SETUP_TESTS_STUBPEER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tempdir.h"

static const std::string PEERS_DIR = TEST_PEERS_DIR "/buildservice";

/* A JSON string literal of text, every byte outside printable ASCII (and
 * '"', '\\') escaped, so the peer takes each byte as one character. */
inline std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

/* The value of a string field of one JSON line of the peer's log
 * (json.dumps: ASCII only); "<none>" when absent or null. */
inline std::string jsonField(const std::string &line, const std::string &name)
{
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos || line.compare(at + key.size(), 1, "\"") != 0)
        return "<none>";
    std::string out;
    for (size_t i = at + key.size() + 1; i < line.size(); i++) {
        char c = line[i];
        if (c == '"')
            return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = line[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            out += (char)strtol(line.substr(i + 1, 4).c_str(), nullptr, 16);
            i += 4;
            break;
        default: out += e; break;
        }
    }
    return "<unterminated>";
}

/* The value of a number field of a log line, or -1. */
inline long long jsonNumber(const std::string &line, const std::string &name)
{
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    return at == std::string::npos ? -1 : strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

inline std::string readWhole(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline void writeWhole(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    chmod(path.c_str(), mode);
}

/* Test CA, service, client and rogue certificates (see certs.py). */
class TestCerts {
public:
    TempDir dir{"setup-certs"};
    bool made = false;

    TestCerts()
    {
        std::string cmd = std::string(SYSTEM_PYTHON3) + " " + PEERS_DIR + "/certs.py " + dir.path;
        made = system(cmd.c_str()) == 0;
    }
    std::string operator/(const std::string &name) const { return dir / name; }
};

class StubPeer {
public:
    /* script: the peer's JSON list of replies.  With cert set the peer
     * speaks TLS; with clientCa set it requires a client certificate. */
    StubPeer(const std::string &script, int port, const std::string &cert = "",
             const std::string &key = "", const std::string &clientCa = "")
    {
        writeWhole(dir / "script.json", script);
        std::vector<std::string> args = {SYSTEM_PYTHON3, PEERS_DIR + "/stub.py", "--port",
                                         std::to_string(port), "--script", dir / "script.json",
                                         "--log", dir / "log.jsonl"};
        if (!cert.empty())
            args.insert(args.end(), {"--cert", cert, "--key", key});
        if (!clientCa.empty())
            args.insert(args.end(), {"--client-ca", clientCa});

        int out[2];
        if (pipe(out) != 0)
            return;
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            /* The peer goes with the test, also when the test ends early. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        /* "ready" once it listens. */
        std::string got;
        struct pollfd p = {out[0], POLLIN, 0};
        while (got.find("ready\n") == std::string::npos && poll(&p, 1, 30000) == 1) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        close(out[0]);
        ready = got.find("ready\n") != std::string::npos;
    }
    ~StubPeer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    StubPeer(const StubPeer &) = delete;
    StubPeer &operator=(const StubPeer &) = delete;

    /* The log's lines once there are at least n (waiting at most 20 s for
     * the peer to write them). */
    std::vector<std::string> records(size_t n)
    {
        std::vector<std::string> lines;
        for (int tries = 0; tries < 2000; tries++) {
            lines.clear();
            std::string all = readWhole(dir / "log.jsonl");
            size_t start = 0, end;
            while (all != "<missing>" && (end = all.find('\n', start)) != std::string::npos) {
                lines.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            if (lines.size() >= n)
                break;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return lines;
    }

    bool ready = false;
    TempDir dir{"setup-stub"};

private:
    pid_t pid = -1;
};

#endif
