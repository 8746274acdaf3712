// links: fz_agent
/*
 * The previous backup's checksum file (.sums) as an incremental backup
 * reads it: opened by the privileged process, then looked up block by
 * block by the duplicate test, past the end of the file included.
 */
#include <fcntl.h>

#include "agent/formats/sumfile.h"
#include "fuzzrig.h"

static std::string dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuiet();
    dir = fuzzScratchDir("sumfile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = dir + "/fuzzdisk.sums";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size && write(fd, data, size) != (ssize_t)size))
        abort();
    close(fd);

    SumFileReadState s;
    memset(&s, 0, sizeof s);
    if (openSumFileRead(&s, dir.c_str(), "fuzzdisk") == 0) {
        /* Every entry of a small file, then blocks out of order and at
         * the far end of a large one. */
        BlockSum e;
        const u32 n = s.partitionSize;
        for (u32 b = 0; b < n && b < 4096; b++)
            if (getBS(&e, s.getter, b))
                break;
        const u32 probes[] = {n - 1, n / 2, 0, n, n + 1, 0xFFFFFFFFu};
        for (u32 b : probes)
            getBS(&e, s.getter, b);
        closeSumFileRead(&s);
    }
    unlink(path.c_str());
    return 0;
}
