/*
 * The password prompt on a real terminal (a pty).
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "setup/prompt.h"

namespace {

struct PromptRun {
    std::string shown;    /* what the terminal showed */
    std::string result;   /* the prompt's answer, "<none>" for null */
};

/*
 * promptPassword("Password: ") in a child on a pty: once the prompt shows,
 * input is typed; with hangUp the terminal is then closed (end of input).
 */
PromptRun promptOnTerminal(const std::string &input, bool hangUp = false)
{
    PromptRun run;
    int answer[2];
    if (pipe(answer) != 0)
        return run;
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        close(answer[0]);
        char *text = promptPassword("Password: ");
        std::string r = text ? text : "<none>";
        ssize_t n = write(answer[1], r.data(), r.size());
        _exit(n == (ssize_t)r.size() ? 0 : 1);
    }
    close(answer[1]);
    fcntl(master, F_SETFL, O_NONBLOCK);

    /* Type only once the prompt shows, reading the terminal meanwhile:
     * the child echoes while it reads. */
    size_t typed = 0;
    bool open = true;
    for (;;) {
        bool prompted = run.shown.find("Password: ") != std::string::npos;
        if (prompted && typed == input.size() && hangUp && open) {
            close(master);
            open = false;
        }
        if (!open)
            break;
        struct pollfd p = {master, (short)(POLLIN | (prompted && typed < input.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        if (p.revents & POLLIN) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                run.shown.append(buf, (size_t)n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;   /* EIO: the child is done */
        } else if (p.revents & POLLOUT) {
            ssize_t n = write(master, input.data() + typed, input.size() - typed);
            if (n > 0)
                typed += (size_t)n;
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
    }
    if (open)
        close(master);
    char buf[16384];
    ssize_t n;
    while ((n = read(answer[0], buf, sizeof buf)) > 0)
        run.result.append(buf, (size_t)n);
    close(answer[0]);
    waitpid(pid, nullptr, 0);
    return run;
}

TEST(Prompt, BackspaceDropsACharacterAndEchoesStars)
{
    PromptRun run = promptOnTerminal("ab\bc\n");
    EXPECT_EQ("ac", run.result);
    EXPECT_EQ("Password: **\b \b*\r\n", run.shown);
}

TEST(Prompt, EndOfInputWithNothingTypedGivesNone)
{
    PromptRun run = promptOnTerminal("", true);
    EXPECT_EQ("<none>", run.result);
}

TEST(Prompt, KeepsAtMost8191Characters)
{
    PromptRun run = promptOnTerminal(std::string(9000, 'x') + "\n");
    EXPECT_EQ(std::string(8191, 'x'), run.result);
}

}  // namespace
