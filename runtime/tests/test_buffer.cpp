/*
 * Exercises the buffer packers and unpackers against hand-written big-endian hex, their refusals
 * on short room, wrapping lengths and reads past the data, the growing packers, the bitmap and
 * bit-count helpers, and Buffers in OSSP mm pools. BufferHolder ties each heap Buffer to a test
 * scope. LogCapture collects what the runtime logs, so each refusal is checked by its exact
 * message. The pool tests make their pools in a fresh temporary directory, fork a child or run a
 * thread against them, and end with destroyShmPool and rmdir.
 */
#include <gtest/gtest.h>

#include <mm.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hexbytes.h"
#include "logcapture.h"
#include "runtime/buffer.h"
#include "runtime/shm.h"

namespace {

std::string hex(const u8 *p, size_t n)
{
    return toHex(p, n);
}

std::string hex(const Buffer *b)
{
    return hex(b->data, b->used);
}

struct BufferHolder {
    Buffer *b = nullptr;
    explicit BufferHolder(u32 size) { EXPECT_EQ(0, newBuffer(&b, size)); }
    ~BufferHolder() { freeBuffer(b); }
};

}  // namespace

TEST(Buffer, NewBufferIsZeroedAndEmpty)
{
    BufferHolder h(16);
    ASSERT_NE(nullptr, h.b->data);
    EXPECT_EQ(16u, h.b->size);
    EXPECT_EQ(0u, h.b->used);
    EXPECT_EQ(h.b->data, h.b->cur);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(0, h.b->data[i]);
    EXPECT_EQ(1, freeBuffer(nullptr));
}

/* Golden bytes: each packer against hand-written big-endian bytes, and the
 * round trip through the matching unpacker. */
TEST(Buffer, PackersWriteBigEndianBytes)
{
    struct Row {
        const char *name;
        std::function<int(Buffer *)> pack;
        const char *bytes;
    };
    // A string is a four-byte length followed by its bytes, so "ab" gives 00000002 then 6162, and
    // the empty string gives only the zero length word.
    std::vector<Row> rows = {
        {"u32", [](Buffer *b) { return bufPackUINT32(b, 0x01020304); }, "01020304"},
        {"u32 max", [](Buffer *b) { return bufPackUINT32(b, 0xFFFFFFFE); }, "fffffffe"},
        {"string", [](Buffer *b) { return bufPackString(b, "ab"); }, "000000026162"},
        {"empty string", [](Buffer *b) { return bufPackString(b, ""); }, "00000000"},
        {"bytes", [](Buffer *b) { return bufPackBytes(b, "\x00\xff\x10", 3); }, "00ff10"},
        {"grow", [](Buffer *b) { return bufPackBytesGrow(b, "xyz", 3); }, "78797a"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        BufferHolder h(64);
        ASSERT_EQ(0, r.pack(h.b));
        EXPECT_EQ(r.bytes, hex(h.b));
    }

    // rewindBuffer moves the read position back to the start, and the unpackers consume the word
    // and the length-prefixed string. bufRemaining at 0 shows nothing was left unread.
    BufferHolder h(64);
    ASSERT_EQ(0, bufPackUINT32(h.b, 0xE1E7E5F1));
    ASSERT_EQ(0, bufPackString(h.b, "hello"));
    rewindBuffer(h.b);
    u32 v = 0, len = 0;
    char s[16] = {0};
    ASSERT_EQ(0, bufUnpackUINT32(h.b, &v));
    EXPECT_EQ(0xE1E7E5F1u, v);
    ASSERT_EQ(0, bufUnpackString(h.b, s, sizeof s, &len));
    EXPECT_EQ(5u, len);
    EXPECT_EQ(std::string("hello"), std::string(s, len));
    EXPECT_EQ(0u, bufRemaining(h.b));
}

TEST(Buffer, ArrayPackersWriteBigEndianBytes)
{
    u8 arr[32];
    memset(arr, 0xAA, sizeof arr);
    u32 pos = 0;
    ASSERT_EQ(0, packBufUINT8(arr, sizeof arr, &pos, 0x7f));
    ASSERT_EQ(0, packBufUINT16(arr, sizeof arr, &pos, 0x0102));
    ASSERT_EQ(0, packBufUINT32(arr, sizeof arr, &pos, 0x03040506));
    ASSERT_EQ(0, packBufUINT64(arr, sizeof arr, &pos, 0x0708090a0b0c0d0eull));
    ASSERT_EQ(0, packBufString(arr, sizeof arr, &pos, "hi"));
    // 21 = 1 + 2 + 4 + 8 for the integers, plus 4 length bytes and 2 text bytes for "hi".
    EXPECT_EQ(21u, pos);
    EXPECT_EQ("7f" "0102" "03040506" "0708090a0b0c0d0e" "00000002" "6869", hex(arr, pos));

    u8 be[8];
    EXPECT_EQ(8, putUINT64BE(be, 0x0102030405060708ull));
    EXPECT_EQ("0102030405060708", hex(be, 8));
    u64 back = 0;
    EXPECT_EQ(8, getUINT64BE(be, &back));
    EXPECT_EQ(0x0102030405060708ull, back);
    // This expectation holds on a little-endian host, where hostToNet64 reverses the eight bytes;
    // netToHost64 undoes it.
    EXPECT_EQ(0x0807060504030201ull, hostToNet64(0x0102030405060708ull));
    EXPECT_EQ(0x0102030405060708ull, netToHost64(hostToNet64(0x0102030405060708ull)));
}

/* Room checks: exactly n free bytes are accepted; n-1 or a length that would
 * wrap 32 bits are refused and nothing changes. */
TEST(Buffer, RoomChecksRefuseWithoutChange)
{
    LogCapture log;
    struct Row {
        u32 size, prefill, n;
        int rc;
        const char *msg;
    };
    // The rows are {size, prefill, n}. 8 minus 4 leaves exactly 4 free bytes, which is accepted.
    // Prefill 5 leaves only 3. 0xFFFFFFF0 exceeds the room outright. 4 + 0xFFFFFFFF would wrap a
    // 32-bit sum to 3, which fits if the check added first.
    std::vector<Row> rows = {
        {8, 4, 4, 0, ""},
        {8, 5, 4, 1, "packing exceeded buffer size"},
        {8, 0, 0xFFFFFFF0u, 1, "packing exceeded buffer size"},
        {8, 4, 0xFFFFFFFFu, 1, "packing exceeded buffer size"},
    };
    static u8 src[16];
    for (auto &r : rows) {
        SCOPED_TRACE(r.n);
        BufferHolder h(r.size);
        ASSERT_EQ(0, bufPackBytes(h.b, src, r.prefill));
        // The whole data area is snapshotted, not just the used bytes, so a refused pack that
        // wrote anywhere in the buffer would show here.
        std::string before = hex(h.b->data, h.b->size);
        log.clear();
        u32 n = r.n;
        EXPECT_EQ(r.rc, bufPackBytes(h.b, src, n));
        if (r.rc) {
            EXPECT_EQ(r.msg, log.only());
            EXPECT_EQ(r.prefill, h.b->used);
            EXPECT_EQ(h.b->data + r.prefill, h.b->cur);
            EXPECT_EQ(before, hex(h.b->data, h.b->size));
        }
    }

    u8 arr[8];
    u32 pos = 6;
    log.clear();
    // At pos 6 of an 8-byte array only two bytes are free, so the four-byte word is refused and
    // pos stays at 6.
    EXPECT_EQ(1, packBufUINT32(arr, sizeof arr, &pos, 1));
    EXPECT_EQ("packing exceeded buffer size", log.only());
    EXPECT_EQ(6u, pos);
    pos = 4;
    // 4 + 0xFFFFFFFE wraps to 2 in 32 bits, so this refusal shows the array packer's room check
    // does not rely on that sum.
    EXPECT_EQ(1, packBufBytes(arr, sizeof arr, &pos, src, 0xFFFFFFFEu));
    EXPECT_EQ(4u, pos);
    pos = 0;
    EXPECT_EQ(1, packBufUINT8(nullptr, 8, &pos, 1));
    EXPECT_EQ("Null buffer given to packBuf", log.last());
}

TEST(Buffer, PackingAfterReadIsRefusedUntilReset)
{
    LogCapture log;
    BufferHolder h(16);
    ASSERT_EQ(0, bufPackUINT32(h.b, 7));
    ASSERT_EQ(0, bufPackUINT32(h.b, 8));
    rewindBuffer(h.b);
    u32 v;
    ASSERT_EQ(0, bufUnpackUINT32(h.b, &v));
    log.clear();
    // After one unpack, cur is 4 bytes into 8 used bytes. Packing there would overwrite unread
    // data, so it is refused until resetBuffer empties the buffer.
    EXPECT_EQ(1, bufPackUINT32(h.b, 9));
    EXPECT_EQ("Buffer is not at the end when packing (pos=4 used=8)", log.only());
    resetBuffer(h.b);
    EXPECT_EQ(0, bufPackUINT32(h.b, 9));
    EXPECT_EQ("00000009", hex(h.b));

    EXPECT_EQ(1, bufPackUINT32(nullptr, 1));
    EXPECT_EQ("Null buffer given to packBuf", log.last());
    EXPECT_EQ(1, bufPackString(h.b, nullptr));
    EXPECT_EQ("Null buffer given to packBuf", log.last());
}

TEST(Buffer, PackStringThatDoesNotFitLeavesItsLengthWord)
{
    LogCapture log;
    BufferHolder h(6);
    // Six bytes hold the four-byte length of "abc" but not its three bytes. The length word stays
    // written, so a failed string pack can leave a partial record behind.
    EXPECT_EQ(1, bufPackString(h.b, "abc"));
    EXPECT_EQ("packing exceeded buffer size", log.only());
    EXPECT_EQ("00000003", hex(h.b));
}

TEST(Buffer, UnpackersRefuseUnderrunAndOversizedStrings)
{
    LogCapture log;
    BufferHolder h(32);
    ASSERT_EQ(0, bufPackBytes(h.b, "\x00\x00\x01", 3));
    rewindBuffer(h.b);
    u32 v = 0x55;
    // Three bytes cannot yield a u32, so v keeps its 0x55 and cur does not move.
    EXPECT_EQ(1, bufUnpackUINT32(h.b, &v));
    EXPECT_EQ("buffer underrun during unpacking 4 bytes (used=3 pos=0)", log.only());
    EXPECT_EQ(0x55u, v);
    EXPECT_EQ(h.b->data, h.b->cur);

    /* String lengths: equal to max accepted, max + 1 refused with the length
     * word consumed, a length beyond the data is an underrun. */
    struct Row {
        u32 len;
        u32 payload;
        u32 max;
        int rc;
        const char *msg;
    };
    // Row three declares 8 bytes but packs only 2: with 6 used and pos at 4, 2 remain. Row four's
    // length 0xFFFFFFFF is within max but beyond the data. On every refusal cur stays just past
    // the length word.
    std::vector<Row> rows = {
        {4, 4, 4, 0, ""},
        {5, 5, 4, 1, "buffer exceeded while unpacking string"},
        {8, 2, 16, 1, "buffer underrun during unpacking 8 bytes (used=6 pos=4)"},
        {0xFFFFFFFFu, 2, 0xFFFFFFFFu, 1,
         "buffer underrun during unpacking -1 bytes (used=6 pos=4)"},
        {0, 0, 0, 0, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.len);
        BufferHolder s(64);
        ASSERT_EQ(0, bufPackUINT32(s.b, r.len));
        ASSERT_EQ(0, bufPackBytes(s.b, "abcdefgh", r.payload));
        rewindBuffer(s.b);
        char dst[16];
        u32 got = 99;
        log.clear();
        EXPECT_EQ(r.rc, bufUnpackString(s.b, dst, r.max, &got));
        if (r.rc) {
            EXPECT_EQ(r.msg, log.only());
            EXPECT_EQ(s.b->data + 4, s.b->cur);
        } else {
            EXPECT_EQ(r.len, got);
            EXPECT_EQ(0, memcmp(dst, "abcdefgh", r.len));
        }
    }
}

TEST(Buffer, GrowingPackersDoubleFrom32)
{
    // The first pack grows an empty, sizeless Buffer to 32 bytes. It doubles to 64 once 1 + 40
    // bytes exceed 32.
    Buffer empty = {nullptr, 0, nullptr, 0};
    ASSERT_EQ(0, bufPackBytesGrow(&empty, "a", 1));
    EXPECT_EQ(32u, empty.size);
    std::string big(40, 'x');
    ASSERT_EQ(0, bufPackBytesGrow(&empty, big.data(), (u32)big.size()));
    EXPECT_EQ(64u, empty.size);
    EXPECT_EQ(41u, empty.used);
    EXPECT_EQ(empty.data + 41, empty.cur);
    free(empty.data);

    /* 256-byte array at 200 with a 100-byte text: 512 bytes, position 304. */
    u8 *arr = (u8 *)calloc(256, 1);
    u32 size = 256, pos = 200;
    std::string text(100, 't');
    // The pack needs 200 + 4 + 100 = 304 bytes, more than 256, so the array doubles once to 512
    // and pos lands on 304.
    ASSERT_EQ(0, packBufStringGrow(&arr, &size, &pos, text.c_str()));
    EXPECT_EQ(512u, size);
    EXPECT_EQ(304u, pos);
    EXPECT_EQ("00000064", hex(arr + 200, 4));
    EXPECT_EQ(0, memcmp(arr + 204, text.data(), 100));

    /* At 254 the length word itself does not fit: nothing is written. */
    LogCapture log;
    pos = 254;
    size = 256;
    memset(arr, 0, 256);
    EXPECT_EQ(1, packBufStringGrow(&arr, &size, &pos, text.c_str()));
    EXPECT_EQ("packing exceeded buffer size", log.only());
    EXPECT_EQ(254u, pos);
    EXPECT_EQ(256u, size);
    EXPECT_EQ("0000", hex(arr + 254, 2));
    free(arr);

    u8 *none = nullptr;
    u32 nsize = 0, npos = 0;
    ASSERT_EQ(0, packBufBytesGrow(&none, &nsize, &npos, "abc", 3));
    EXPECT_EQ(32u, nsize);
    free(none);
    u8 *bogus = nullptr;
    nsize = 8;
    // A null array that claims a size of 8 is refused; only a null array with size 0 is grown from
    // nothing.
    EXPECT_EQ(1, packBufBytesGrow(&bogus, &nsize, &npos, "abc", 3));

    /* A growth that cannot be described in 32 bits is refused. */
    Buffer g = {nullptr, 0, nullptr, 0};
    ASSERT_EQ(0, bufPackBytesGrow(&g, "a", 1));
    log.clear();
    // 1 + 0xFFFFFFFF cannot be held in a u32 size, so the growth is refused before anything
    // changes, and used stays at 1.
    EXPECT_EQ(1, bufPackBytesGrow(&g, "a", 0xFFFFFFFFu));
    EXPECT_EQ("could not allocate memeory for message buffer.", log.only());
    EXPECT_EQ(1u, g.used);
    free(g.data);
}

/* Bit i is byte i/8, bit i%8: the driver's layout. */
TEST(Buffer, BitmapLayoutMatchesDriverBytes)
{
    u32 map[4] = {0, 0, 0, 0};
    // Bit 33 is byte 4, bit 1, so that byte reads 0x02 when the words are viewed as bytes.
    setBit(map, 33);
    const u8 *bytes = (const u8 *)map;
    EXPECT_EQ(0x02, bytes[4]);
    EXPECT_EQ(1, testBit(map, 33));
    EXPECT_EQ(0, testBit(map, 32));
    for (u32 i : {0u, 7u, 8u, 31u, 100u, 127u})
        setBit(map, i);
    u8 expect[16] = {0};
    for (u32 i : {0u, 7u, 8u, 31u, 33u, 100u, 127u})
        expect[i / 8] |= (u8)(1 << (i % 8));
    EXPECT_EQ(0, memcmp(expect, map, 16));
    clearBit(map, 7);
    EXPECT_EQ(0, testBit(map, 7));
    // Once bit 7 is cleared, only bit 0 is left in byte 0, so it reads 0x01.
    EXPECT_EQ(0x01, bytes[0]);

    static signed char table[65536];
    buildBitCountTable(table);
    // The fixed seed makes the random words repeat from run to run. Each word is checked by
    // popCount against the compiler builtin, and by the table lookup against popCount.
    srand(7);
    std::vector<u32> words = {0, 1, 0xFFFFFFFF, 0x80000001, 0x0000FFFF, 0xFFFF0000};
    for (int i = 0; i < 100; i++)
        words.push_back(((u32)rand() << 16) ^ (u32)rand());
    for (u32 w : words) {
        EXPECT_EQ(__builtin_popcount(w), popCount(w)) << w;
        EXPECT_EQ(popCount(w), bitCountLookup(table, w)) << w;
    }
}

/* A pool Buffer packed by a child is read by the parent. */
TEST(Buffer, ShmBufferSharedAcrossFork)
{
    char dir[] = "/tmp/bufshmXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/pool.shm";
    MM *pool = createShmPool(65536, file.c_str());
    ASSERT_NE(nullptr, pool);
    Buffer *b = nullptr;
    ASSERT_EQ(0, newShmBuffer(pool, &b, 1024));
    // The child packs through the same pointer because the Buffer struct and its data both lie in
    // the pool, which stays mapped at the same address after fork. The parent then sees the
    // child's used count and bytes. _exit keeps the child from running the test framework's exit
    // handlers.
    pid_t pid = fork();
    if (pid == 0) {
        int rc = bufPackUINT32(b, 0xCAFEBABE) || bufPackString(b, "from child");
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The expected bytes are cafebabe, then the length 0000000a (10), then the ten bytes of "from
    // child".
    EXPECT_EQ("cafebabe0000000a66726f6d206368696c64", hex(b));

    LogCapture log;
    // 1 MiB cannot come from a 64 KiB pool, so the allocation fails and is logged under its label.
    EXPECT_EQ(nullptr, allocShmInstance(pool, 1u << 20, "BigRecord"));
    EXPECT_EQ("error allocating shared memory instance of BigRecord", log.only());
    Buffer *big = nullptr;
    log.clear();
    // The struct is allocated but its data is not: the call returns 1 with *out set and data null,
    // so freeShmBuffer still has a struct to give back.
    EXPECT_EQ(1, newShmBuffer(pool, &big, 1u << 20));
    EXPECT_EQ("error allocating shared memory buffer of size (1048576)", log.only());
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(nullptr, big->data);
    EXPECT_EQ(0, freeShmBuffer(pool, big));
    // No child was marked shared here, so both frees really return memory to the pool before it is
    // destroyed.
    EXPECT_EQ(0, freeShmBuffer(pool, b));
    destroyShmPool(pool);
    rmdir(dir);
}

/* A pool made while another thread opens and closes descriptors: the pool
 * knows its own lock file and nothing else, and destroying it closes only
 * that (the other thread's descriptors are never closed under it). */
TEST(Buffer, ShmPoolKeepsOnlyItsOwnDescriptorsWhileAThreadOpensFiles)
{
    char dir[] = "/tmp/bufshmXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::atomic<bool> stop{false};
    std::atomic<long> badCloses{0}, cycles{0};
    std::thread churn([&] {
        while (!stop) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && close(fd) != 0)
                badCloses++;
            cycles++;
        }
    });
    // Stops and joins the thread on every way out of the test, including an ASSERT's early return.
    // A joinable std::thread destroyed without a join calls std::terminate.
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join{stop, churn};
    // Waits until the churn thread has run at least once, so that pool creation overlaps its opens
    // and closes.
    while (cycles == 0)
        std::this_thread::yield();
    for (int i = 0; i < 300; i++) {
        const std::string file = std::string(dir) + "/pool" + std::to_string(i) + ".shm";
        MM *pool = createShmPool(65536, file.c_str());
        ASSERT_NE(nullptr, pool) << "pool " << i;
        int fds[8];
        // Only one descriptor is recorded, and it must be the lock file's, even while the thread's
        // /dev/null descriptors come and go.
        ASSERT_EQ(1u, shmPoolDescriptors(fds, 8)) << "pool " << i;
        struct stat lock, held;
        ASSERT_EQ(0, stat((file + ".sem").c_str(), &lock));
        ASSERT_EQ(0, fstat(fds[0], &held));
        EXPECT_TRUE(lock.st_dev == held.st_dev && lock.st_ino == held.st_ino) << "pool " << i;
        destroyShmPool(pool);
        // Zero after the destroy shows the pool's record was erased from the live pools.
        EXPECT_EQ(0u, shmPoolDescriptors(nullptr, 0));
    }
    stop = true;
    churn.join();
    // A failed close in the churn thread would mean destroyShmPool closed one of that thread's
    // descriptors.
    EXPECT_EQ(0, badCloses.load());
    rmdir(dir);
}

/* OSSP mm caps pools near 64 MiB without saying so; we refuse instead. */
TEST(Buffer, OversizedPoolIsRefusedClearly)
{
    LogCapture log;
    char dir[] = "/tmp/bufshmXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/big.shm";
    // This size is more than mm can give, so createShmPool either gets no pool or sees
    // mm_available below the size. Either way it returns null; the message it logs is checked
    // next.
    EXPECT_EQ(nullptr, createShmPool(maxShmPoolSize() + 4096, file.c_str()));
    EXPECT_TRUE(log.contains("is too small")) << log.last();
    rmdir(dir);
}
