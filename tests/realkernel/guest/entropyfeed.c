/*
 * entropyfeed: keeps a test guest's entropy pool full, as rngd does on a
 * server with a hardware generator.  A guest under QEMU without KVM has
 * no devices that feed the pool, and a program that waits for
 * /dev/random to be readable before it reads /dev/urandom (OpenSSL does
 * on kernels without getrandom()) would wait for ever.
 *
 * It credits the pool with bytes of the seed file named on its command
 * line (fresh random bytes the host made for this boot), then with bytes
 * of /dev/urandom each time the kernel says the pool runs low (poll() on
 * /dev/random for writing, the kernel's write wake-up).  For test guests
 * only: it credits the kernel's own output as new entropy.
 *
 * "entropyfeed --drain" does the opposite, once, for a test that needs
 * an empty pool: it reads /dev/random without waiting until the kernel has
 * nothing more to give, and prints how many bytes it took.
 *
 * Only system calls a 2.6.9 kernel has: open, read, ioctl, poll.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define RNDADDENTROPY 0x40085203 /* _IOW('R', 0x03, int[2]) */
#define CHUNK 512

struct poolInfo {
    int entropyCount; /* bits credited */
    int bufSize;      /* bytes in buf */
    unsigned char buf[CHUNK];
};

static int credit(int rnd, int from)
{
    struct poolInfo p;
    ssize_t n = read(from, p.buf, sizeof p.buf);
    if (n <= 0)
        return -1;
    p.bufSize = (int)n;
    p.entropyCount = (int)n * 8;
    if (ioctl(rnd, RNDADDENTROPY, &p) != 0) {
        perror("entropyfeed: RNDADDENTROPY");
        return -1;
    }
    return 0;
}

static int drain(void)
{
    unsigned char buf[CHUNK];
    long taken = 0;
    ssize_t n;
    int rnd = open("/dev/random", O_RDONLY | O_NONBLOCK);
    if (rnd < 0) {
        perror("entropyfeed: open");
        return 1;
    }
    while ((n = read(rnd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            taken += n;
    if (n < 0 && errno != EAGAIN) {
        perror("entropyfeed: read");
        return 1;
    }
    printf("entropyfeed: drained %ld bytes\n", taken);
    return 0;
}

int main(int argc, char **argv)
{
    struct pollfd pfd;
    int rnd, urandom;
    if (argc > 1 && strcmp(argv[1], "--drain") == 0)
        return drain();
    rnd = open("/dev/random", O_RDWR);
    urandom = open("/dev/urandom", O_RDONLY);
    if (rnd < 0 || urandom < 0) {
        perror("entropyfeed: open");
        return 1;
    }
    if (argc > 1) {
        int seed = open(argv[1], O_RDONLY);
        if (seed < 0 || credit(rnd, seed) != 0) {
            fprintf(stderr, "entropyfeed: no seed from %s\n", argv[1]);
            return 1;
        }
        close(seed);
    }
    for (;;) {
        int i;
        for (i = 0; i < 8; i++)
            if (credit(rnd, urandom) != 0)
                return 1;
        memset(&pfd, 0, sizeof pfd);
        pfd.fd = rnd;
        pfd.events = POLLOUT;
        if (poll(&pfd, 1, -1) < 0) {
            perror("entropyfeed: poll");
            return 1;
        }
    }
}
