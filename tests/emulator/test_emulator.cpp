// The server emulator with made-up blocks: the confined data child of a
// backup with the emulator's handlers writes the server's files, the real
// restoreRequest reads them back onto a loop device through the emulator's
// restore child, and the partition-table requests go through name.part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/emulator/emulator.h"
#include "agent/machine/parttable.h"
#include "agent/machine/tests/loopdevice.h"
#include "agent/emulator/partfile.h"
#include "emurig.h"
#include "logcapture.h"

namespace {

// All sizes and offsets below follow from this block size and block count: an eight-block device
// of 1024-byte blocks.
const u32 BS = 1024;
const u32 BLOCKS = 8;
// Every byte of a fresh target image holds this value, so a block the restore never wrote reads
// back as BS copies of it.
const u8 SENTINEL = 0xA5;

// With random set, each byte is the low byte of an mt19937 draw from seed, which compression
// cannot shrink. Otherwise the byte pattern is regular: for seed 1, bytes 0-63 hold 7, bytes
// 64-127 hold 8, and so on up to 22 in the last 64 bytes.
std::vector<u8> plainBlock(u32 seed, bool random = false)
{
    std::vector<u8> b(BS);
    std::mt19937 rng(seed);
    for (u32 i = 0; i < BS; i++)
        b[i] = random ? (u8)rng() : (u8)(seed * 7 + i / 64);
    return b;
}

/* A device image of sentinel bytes with a loop device over it. */
struct Target {
    // The backing image path; the loop device is set up over it.
    std::string file;
    // Stays null when the image could not be opened or fully written, and then ready() is false.
    LoopDevice *loop = nullptr;
    Target(const std::string &path, u32 blocks) : file(path)
    {
        std::vector<u8> fill((size_t)blocks * BS, SENTINEL);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The loop device is attached only after the whole sentinel fill is written, so a short
        // write never leaves a device over a partial image.
        if (fd >= 0 && write(fd, fill.data(), fill.size()) == (ssize_t)fill.size())
            loop = new LoopDevice(path);
        if (fd >= 0)
            close(fd);
    }
    ~Target() { delete loop; }
    // Callers must check this before block() or loop->path, since both dereference loop.
    bool ready() const { return loop && !loop->path.empty(); }
    // Reads block n straight from the loop device. It returns an empty vector when the open or the
    // full read fails, so a comparison with expected bytes fails instead of passing on stale data.
    std::vector<u8> block(u32 n) const
    {
        std::vector<u8> b(BS);
        int fd = open(loop->path.c_str(), O_RDONLY);
        if (fd < 0 || pread(fd, b.data(), BS, (off_t)n * BS) != (ssize_t)BS)
            b.clear();
        if (fd >= 0)
            close(fd);
        return b;
    }
};

class Emulator : public ::testing::Test {
protected:
    EmuWorld w;
    void SetUp() override
    {
        // chroot and losetup both need root; without it every test in the fixture is skipped
        // rather than failed.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (chroot, losetup)";
        ASSERT_TRUE(w.ready());
        // Gives each test a prepared world before it runs, and the chain test prepares it again
        // per mode under its own name.
        ASSERT_TRUE(w.prepare());
    }

    /* The seed of blocks 0-2 and incremental 1, encoded as asked:
     * incremental 1 stores block 0 anew and block 4, marks block 2 a
     * duplicate in its batch and block 1 unchanged in the response's map. */
    void seedAndIncremental(u32 compress, u32 encrypt, std::map<u32, std::vector<u8>> *expect)
    {
        // Block 1 of the seed is random, so in the compressed mode it is stored raw while blocks 0
        // and 2 can shrink.
        std::vector<MadeBlock> seed = {{0, plainBlock(1)}, {1, plainBlock(2, true)}, {2, plainBlock(3)}};
        {
            EmuBackup b(w, 0, BS, BLOCKS, compress, encrypt);
            ASSERT_TRUE(b.started());
            ASSERT_EQ(b.info(), (u32)PROT_REQUEST_OK);
            ASSERT_EQ(b.batch(seed), (u32)PROT_BLOCKS_DONE);
            ASSERT_EQ(b.respond(0x11), (u32)PROT_REQUEST_OK);
            ASSERT_TRUE(b.finish());
        }
        // The third field marks block 2 as a duplicate with no data. In the expected result blocks
        // 1 and 2 come from the seed and blocks 0 and 4 from incremental 1.
        std::vector<MadeBlock> inc = {{0, plainBlock(10, true)}, {2, {}, true}, {4, plainBlock(14)}};
        {
            EmuBackup b(w, 1, BS, BLOCKS, compress, encrypt);
            ASSERT_TRUE(b.started());
            ASSERT_EQ(b.info(), (u32)PROT_REQUEST_OK);
            // Two batches, the first mixing a stored block with a duplicate, so the writer must
            // carry its state across batches.
            ASSERT_EQ(b.batch({inc[0], inc[1]}), (u32)PROT_BLOCKS_DONE);
            ASSERT_EQ(b.batch({inc[2]}), (u32)PROT_BLOCKS_DONE);
            // The second argument lists block 1 as unchanged in the response's map, even though no
            // batch mentioned it.
            ASSERT_EQ(b.respond(0x22, {1}), (u32)PROT_REQUEST_OK);
            ASSERT_TRUE(b.finish());
        }
        *expect = {{0, inc[0].plain}, {1, seed[1].plain}, {2, seed[2].plain}, {4, inc[2].plain}};
    }
};

// The seed stores blocks 0, 3 and 5, leaving gaps so the map must mark the unused blocks as well
// as the used ones.
TEST_F(Emulator, SeedFilesHoldTheRecordsIndexAndMap)
{
    std::vector<MadeBlock> seed = {{0, plainBlock(1)}, {3, plainBlock(2)}, {5, plainBlock(3)}};
    EmuBackup b(w, 0, BS, BLOCKS, 0, 0);
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.info(), (u32)PROT_REQUEST_OK);
    // While written: only the temporary files, headers dirty.
    std::vector<unsigned char> idx = fileBytes(w.data("emu0.TEMP.idx"));
    ASSERT_EQ(idx.size(), (size_t)IDX_HEADER_BYTES);
    EXPECT_EQ(idx[14] << 8 | idx[15], 1);
    ASSERT_EQ(b.batch(seed), (u32)PROT_BLOCKS_DONE);
    ASSERT_EQ(b.respond(0x5A), (u32)PROT_REQUEST_OK);
    ASSERT_TRUE(b.finish());

    EXPECT_EQ(filesIn(emulatorDirs.dataDir),
              (std::vector<std::string>{"ams.key", "emu0.seed.data", "emu0.seed.idx", "emu0.seed.map"}));
    std::vector<unsigned char> data = fileBytes(w.data("emu0.seed.data"));
    const size_t rec = BLOCK_RECORD_HEADER_SIZE + BS;
    // The data file is a 4-byte magic followed by one record per block: 4 + 3 ×
    // (BLOCK_RECORD_HEADER_SIZE + 1024) bytes.
    ASSERT_EQ(data.size(), 4 + 3 * rec);
    EXPECT_EQ(be32at(data, 0), DATA_FILE_MAGIC);
    idx = fileBytes(w.data("emu0.seed.idx"));
    ASSERT_EQ(idx.size(), (size_t)IDX_HEADER_BYTES + 3 * IDX_ENTRY_BYTES);
    EXPECT_EQ(idx[14] << 8 | idx[15], 0) << "dirty";
    EXPECT_EQ(be32at(idx, 16), 0u) << "setID";
    EXPECT_EQ(idx[44] << 8 | idx[45], (int)BS);
    EXPECT_EQ(idx[46] << 8 | idx[47], IDX_ENTRY_SIZE_FIELD) << "the entry-size field as the writer writes it";
    EXPECT_EQ(be32at(idx, 48), 3u) << "entries";
    std::vector<unsigned char> map = fileBytes(w.data("emu0.seed.map"));
    // The map holds an entry for every block of the partition, used or not, so its size depends on
    // BLOCKS and not on the number stored.
    ASSERT_EQ(map.size(), (size_t)MAP_HEADER_BYTES + BLOCKS * MAP_ENTRY_BYTES);
    EXPECT_EQ(map[14] << 8 | map[15], 0) << "dirty";
    EXPECT_EQ(be32at(map, 20), BLOCKS) << "partitionSize";
    const u32 h = IDX_HEADER_BYTES;
    for (size_t i = 0; i < seed.size(); i++) {
        const u32 n = seed[i].num;
        // For i = 1 (block 3): r = 4 + rec, e = IDX_HEADER_BYTES + IDX_ENTRY_BYTES, and m =
        // MAP_HEADER_BYTES + 3 × MAP_ENTRY_BYTES. Records and index entries follow batch order,
        // while map entries follow block number.
        const size_t r = 4 + i * rec, e = h + i * IDX_ENTRY_BYTES, m = MAP_HEADER_BYTES + n * MAP_ENTRY_BYTES;
        EXPECT_EQ(be32at(data, r), n);
        EXPECT_EQ(data[r + 4], 0) << "compressed flag";
        EXPECT_EQ(std::vector<u8>(data.begin() + r + BLOCK_RECORD_HEADER_SIZE, data.begin() + r + rec), seed[i].plain);
        EXPECT_EQ(be32at(idx, e), n);
        // The 64-bit data offset is stored big-endian as two 32-bit halves, high half first.
        EXPECT_EQ((u64)be32at(idx, e + 4) << 32 | be32at(idx, e + 8), (u64)r) << "data offset";
        EXPECT_EQ(idx[e + 12] << 8 | idx[e + 13], (int)BS) << "length";
        EXPECT_EQ(be32at(map, m), 0u) << "setID of block " << n;
        // Each map entry points at its block's index entry, and consecutive entries lie 14 bytes
        // apart.
        EXPECT_EQ(be32at(map, m + 4), h + 14 * (u32)i) << "idxFileOffset of block " << n;
    }
    // These are exactly the blocks of 0-7 that the seed did not store.
    for (u32 n : {1u, 2u, 4u, 6u, 7u})
        EXPECT_EQ(be32at(map, MAP_HEADER_BYTES + n * MAP_ENTRY_BYTES), MAP_NO_SET) << "unused block " << n;
    // The key file takes the 56 bytes given to respond, all set to 0x5A here.
    EXPECT_EQ(fileBytes(w.data("ams.key")), std::vector<unsigned char>(56, 0x5A));
    s32 highest = 0;
    int seedThere = 0;
    // With only a seed present, the scan reports -1 as the highest incremental and flags that the
    // seed exists.
    EXPECT_EQ(scanDirIncremental("emu0", &highest, &seedThere), 0);
    EXPECT_EQ(highest, -1);
    EXPECT_EQ(seedThere, 1);
}

TEST_F(Emulator, IncrementalMapsDuplicatesToTheSeedAndRestoresTheChain)
{
    // Mode 0 runs raw; mode 1 turns on both compression and encryption through the same argument.
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode ? "compressed and encrypted" : "raw");
        // A separate prepared world per mode keeps the second pass from seeing the first one's
        // files.
        ASSERT_TRUE(w.prepare(mode ? "chain-enc" : "chain-raw"));
        std::map<u32, std::vector<u8>> expect;
        ASSERT_NO_FATAL_FAILURE(seedAndIncremental(mode, mode, &expect));

        std::vector<unsigned char> map = fileBytes(w.data("emu0.1.map"));
        ASSERT_EQ(map.size(), (size_t)MAP_HEADER_BYTES + BLOCKS * MAP_ENTRY_BYTES);
        EXPECT_EQ(be32at(map, 16), 1u) << "setID";
        // Blocks 1 (unchanged) and 2 (duplicate) map to set 0 with an all-ones index offset
        // instead of an offset in this set's index.
        for (u32 n : {1u, 2u}) {
            EXPECT_EQ(be32at(map, MAP_HEADER_BYTES + n * 8), 0u) << "block " << n << " to the seed";
            EXPECT_EQ(be32at(map, MAP_HEADER_BYTES + n * 8 + 4), 0xFFFFFFFFu);
        }
        for (u32 n : {0u, 4u})
            EXPECT_EQ(be32at(map, MAP_HEADER_BYTES + n * 8), 1u) << "block " << n << " stored in 1";
        if (mode) {
            std::vector<unsigned char> data = fileBytes(w.data("emu0.1.data"));
            ASSERT_GT(data.size(), 4u + BLOCK_RECORD_HEADER_SIZE);
            // Byte 8 is the compressed flag of the first record (4-byte magic, then the 4-byte
            // block number). That record is block 0 of incremental 1, which is random.
            EXPECT_EQ(data[8], 0) << "random bytes stay uncompressed";
            std::vector<unsigned char> idx = fileBytes(w.data("emu0.1.idx"));
            EXPECT_EQ(idx[20] << 8 | idx[21], 1) << "encType";
            EXPECT_EQ(idx[22] << 8 | idx[23], 1) << "compType";
        }
        s32 highest = 0;
        int seedThere = 0;
        EXPECT_EQ(scanDirIncremental("emu0", &highest, &seedThere), 0);
        EXPECT_EQ(highest, 1);
        EXPECT_EQ(fileBytes(w.data("ams.key")), std::vector<unsigned char>(56, 0x22));

        Target t(w.dir / "target.img", BLOCKS);
        ASSERT_TRUE(t.ready());
        // Counts the map entries that name a set, 4 here (blocks 0, 1, 2 and 4). That count is
        // then passed as the number of blocks the restore should expect.
        const u32 used = usedMapEntries(w.data("emu0.1.map"));
        ASSERT_EQ(used, 4u);
        EXPECT_EQ(emulatorRestore(w, t.loop->path, "/dev/emu0", 1, BS, mode, used), 0);
        for (u32 n = 0; n < BLOCKS; n++) {
            // Any block absent from the chain must still hold the sentinel, which shows the
            // restore wrote nothing else.
            std::vector<u8> want = expect.count(n) ? expect[n] : std::vector<u8>(BS, SENTINEL);
            EXPECT_EQ(t.block(n), want) << "block " << n;
        }

        // The seed alone, and a short count: more blocks announced than stored.
        Target s(w.dir / "seed.img", BLOCKS);
        ASSERT_TRUE(s.ready());
        // Restoring set 0 alone gives the seed's block 1 rather than a later version, and block 4,
        // which exists only in incremental 1, stays untouched.
        EXPECT_EQ(emulatorRestore(w, s.loop->path, "/dev/emu0", 0, BS, mode, 3), 0);
        EXPECT_EQ(s.block(1), plainBlock(2, true));
        EXPECT_EQ(s.block(4), std::vector<u8>(BS, SENTINEL));
        Target shortCount(w.dir / "short.img", BLOCKS);
        ASSERT_TRUE(shortCount.ready());
        // The seed stores three blocks, so announcing four makes the restore return 1.
        EXPECT_EQ(emulatorRestore(w, shortCount.loop->path, "/dev/emu0", 0, BS, mode, 4), 1);
    }
}

TEST_F(Emulator, DamagedSetsFailTheRestoreAndWriteNothingPastTheFailure)
{
    std::map<u32, std::vector<u8>> expect;
    ASSERT_NO_FATAL_FAILURE(seedAndIncremental(0, 0, &expect));
    // One data record's size; damage offsets count from the 4-byte magic in these units.
    const size_t rec = BLOCK_RECORD_HEADER_SIZE + BS;
    struct Damage {
        const char *name;
        std::string file;
        std::function<void(const std::string &)> apply;
        const char *message;
        // Restore writes in batches of two blocks, so damage in the third record still lets blocks
        // 0 and 1 land.
        std::vector<u32> written;  /* blocks the restore still writes (batches of 2 before the damage) */
    };
    // Builds a damage function that overwrites the given bytes at a fixed offset of whichever file
    // it is handed.
    auto patchAt = [](off_t at, std::vector<u8> bytes) {
        return [at, bytes](const std::string &path) {
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), (ssize_t)bytes.size());
            close(fd);
        };
    };
    // Truncating to 4 + 2 × rec + 100 cuts the third record (block 2) short. Patching 4 + 2 × rec
    // changes that record's block number to 7. Bytes 14-15 of the map are its dirty field.
    const std::vector<Damage> cases = {
        {"bad magic", "emu0.seed.data", patchAt(0, {0, 0, 0, 0}), "data file corrupt or invalid", {}},
        {"short file", "emu0.seed.data",
         [&](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), (off_t)(4 + 2 * rec + 100)), 0); },
         "not enough data in data file to read block", {0, 1}},
        {"wrong block number", "emu0.seed.data", patchAt((off_t)(4 + 2 * rec), {0, 0, 0, 7}),
         "data file record had invalid block", {0, 1}},
        {"map header dirty", "emu0.1.map", patchAt(14, {0, 1}), "error reading Map file header", {}},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::string path = w.data(d.file), keep = path + ".good";
        // The undamaged file is copied aside and renamed back after the case, so each case damages
        // only a good chain.
        ASSERT_EQ(system(("cp '" + path + "' '" + keep + "'").c_str()), 0);
        d.apply(path);
        Target t(w.dir / "damaged.img", BLOCKS);
        ASSERT_TRUE(t.ready());
        StdoutToFile log(w.dir / "restore.log");
        // The restore reads set 1 and is told to expect its four used blocks; every case must make
        // it return 1.
        EXPECT_EQ(emulatorRestore(w, t.loop->path, "/dev/emu0", 1, BS, 0, 4), 1);
        EXPECT_TRUE(log.contains(d.message)) << log.text();
        log.restore();
        // Blocks outside d.written must still be sentinel, so nothing past the failure point
        // reaches the device.
        for (u32 n = 0; n < BLOCKS; n++) {
            bool written = std::find(d.written.begin(), d.written.end(), n) != d.written.end();
            EXPECT_EQ(t.block(n), written ? expect[n] : std::vector<u8>(BS, SENTINEL)) << "block " << n;
        }
        ASSERT_EQ(rename(keep.c_str(), path.c_str()), 0);
    }
}

TEST_F(Emulator, FailedBackupsLeaveNoFilesAndTheKeyAsItWas)
{
    // A known prior key that every failed backup below must leave byte for byte.
    std::vector<u8> oldKey(56, 0x33);
    {
        std::ofstream(w.data("ams.key"), std::ios::binary).write((const char *)oldKey.data(), 56);
    }
    ASSERT_EQ(chown(w.data("ams.key").c_str(), 65534, 65534), 0);
    // Lists the data directory without the key file, which exists before and after every case.
    auto storedFiles = [&] {
        std::vector<std::string> left;
        for (auto &f : filesIn(emulatorDirs.dataDir))
            if (f != "ams.key")
                left.push_back(f);
        return left;
    };
    {
        // The privileged side ends the backup after a batch.
        EmuBackup b(w, 0, BS, BLOCKS, 1, 0);
        ASSERT_TRUE(b.started());
        ASSERT_EQ(b.info(), (u32)PROT_REQUEST_OK);
        ASSERT_EQ(b.batch({{0, plainBlock(1)}, {1, plainBlock(2)}}), (u32)PROT_BLOCKS_DONE);
        // Closing with an error after a stored batch must delete the partly written files.
        EXPECT_EQ(b.order(PROT_ERROR_CLOSING), (u32)PROT_REQUEST_OK);
        EXPECT_TRUE(b.finish());
        EXPECT_EQ(storedFiles(), std::vector<std::string>());
    }
    {
        // A duplicate in a seed has no previous backup to point at.
        EmuBackup b(w, 0, BS, BLOCKS, 0, 0);
        ASSERT_TRUE(b.started());
        ASSERT_EQ(b.info(), (u32)PROT_REQUEST_OK);
        // The seed has no earlier set to point a duplicate at, so the batch is refused with an
        // error close.
        EXPECT_EQ(b.batch({{0, plainBlock(1)}, {1, {}, true}}), (u32)PROT_ERROR_CLOSING);
        EXPECT_TRUE(b.finish());
        EXPECT_EQ(storedFiles(), std::vector<std::string>());
    }
    {
        // An incremental with no stored backup before it.
        EmuBackup b(w, 1, BS, BLOCKS, 0, 0);
        ASSERT_TRUE(b.started());
        // Incremental 1 has no set 0 to build on, so the refusal comes at backup info, before any
        // batch.
        EXPECT_EQ(b.info(), (u32)PROT_ERROR_CLOSING);
        EXPECT_TRUE(b.finish());
        EXPECT_EQ(storedFiles(), std::vector<std::string>());
    }
    {
        // The checksum file is a server's: there is no incremental by checksums here.
        EmuBackup b(w, 1, BS, BLOCKS, 0, 0);
        ASSERT_TRUE(b.started());
        EXPECT_EQ(b.order(PROT_RESTORE_SUMFILE_REQUEST), (u32)PROT_ERROR_CLOSING);
        EXPECT_TRUE(b.finish());
    }
    // None of the four failed backups replaced the key file.
    EXPECT_EQ(fileBytes(w.data("ams.key")), std::vector<unsigned char>(oldKey.begin(), oldKey.end()));

    // A snapshot-only backup stores no blocks, only its key.
    EmuBackup b(w, 0, BS, BLOCKS, 0, 0, "/dev/emu0", 8, testSnapshotOnlyBUResponseCallBack);
    ASSERT_TRUE(b.started());
    EXPECT_EQ(b.respond(0x77), (u32)PROT_REQUEST_OK);
    EXPECT_TRUE(b.finish());
    EXPECT_EQ(storedFiles(), std::vector<std::string>());
    // The key file now holds 56 bytes of 0x77, the value passed to respond, yet no block files
    // were written.
    EXPECT_EQ(fileBytes(w.data("ams.key")), std::vector<unsigned char>(56, 0x77));
}

TEST_F(Emulator, KeyFileAndNamesAreChecked)
{
    LogCapture log;
    AMSessionKey key;
    struct KeyCase {
        size_t bytes;
        const char *message;
    };
    // Only exactly 56 bytes reads. One byte more is reported as too much data, and one byte fewer
    // as a read error.
    for (const KeyCase &c : std::vector<KeyCase>{{57, "invalid, too much data in file, only expected (56) bytes"},
                                                 {55, "error reading"},
                                                 {56, nullptr}}) {
        SCOPED_TRACE(c.bytes);
        std::vector<char> bytes(c.bytes, 0x44);
        std::ofstream(w.data("ams.key"), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
        log.clear();
        memset(&key, 0, sizeof key);
        EXPECT_EQ(readAMSessionKey(&key), c.message ? 1 : 0);
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << log.last();
        else
            EXPECT_EQ(key.key[55], 0x44);
    }

    // A directory that leaves no room for the names.
    std::string longDir = "./" + std::string(1010, 'd');
    // The long directory leaves too little room in the path buffer for the file names built under
    // it.
    ASSERT_EQ(setEmulatorDirs(nullptr, longDir.c_str()), 0);
    RestoreFiles *f = nullptr;
    log.clear();
    EXPECT_EQ(openRestoreIncrementalTestFiles("emu0", 0, &f), 1);
    // Only the first 200 characters of the directory are checked, since the logged path may be cut
    // short.
    EXPECT_TRUE(log.contains("restore file path (" + longDir.substr(0, 200)))
        << log.last();
    closeRestoreFiles(f);
    log.clear();
    EXPECT_EQ(newRestoreFiles(&f, 0), 1);
    EXPECT_TRUE(log.contains("newRestoreFiles called with 0 number of files"));
    log.clear();
    // 0x80000000 is logged as 2147483648 and rejected as an incremental number.
    EXPECT_EQ(openRestoreIncrementalTestFiles("emu0", 0x80000000u, &f), 1);
    EXPECT_TRUE(log.contains("incremental number (2147483648) invalid"));

    // Stored names that are not backups of the device.
    std::ofstream(w.data("emu0.x1.map")) << "";
    log.clear();
    s32 highest = 0;
    int seed = 0;
    // A name of the device's form whose incremental part is not a number makes the whole scan fail
    // with 1.
    EXPECT_EQ(scanDirIncremental("emu0", &highest, &seed), 1);
    EXPECT_TRUE(log.contains("invalid incremental number (x1) found in"));
}

TEST_F(Emulator, PartitionTableRoundTrip)
{
    const std::string img = w.dir / "disk.img";
    // A 16 MiB DOS-labelled image: a primary partition at sector 2048, an extended partition at
    // 4096, and two logical partitions inside it.
    ASSERT_EQ(system(("truncate -s 16M '" + img + "' && printf 'label: dos\\nstart=2048, size=2048, type=83\\n"
                      "start=4096, type=5\\nsize=2048, type=83\\nsize=2048, type=83\\n' | "
                      "sfdisk -q --no-reread --no-tell-kernel '" + img + "' >/dev/null 2>&1")
                         .c_str()),
              0);
    LoopDevice loop(img);
    ASSERT_FALSE(loop.path.empty());
    PartBackupRequest breq = {0, 0, const_cast<char *>(loop.path.c_str()), testPartBackupCallBack};
    ASSERT_EQ(partitionBackupRequest(&breq, w.conn), 0);

    // Drops the leading "/dev/" so the .part file is named after the bare loop device.
    const std::string name = loop.path.substr(5);
    std::vector<unsigned char> part = fileBytes(w.data(name + ".part"));
    ASSERT_GE(part.size(), (size_t)PART_FILE_RECORDS_OFFSET);
    EXPECT_EQ(be32at(part, 0), PART_FILE_MAGIC);
    EXPECT_EQ(part[14] << 8 | part[15], 0) << "dirty";
    EXPECT_EQ(be32at(part, 24), 512u);
    // The MBR and the two EBRs sfdisk puts 2048 sectors before each logical
    // partition; no gap sectors.
    const std::vector<u64> lbas = {0, 4096, 8192};
    ASSERT_EQ(be32at(part, 28), (u32)lbas.size());
    // Each record is a 4-byte magic, an 8-byte LBA and one 512-byte sector copied from the disk.
    const size_t recSize = 4 + 8 + 512;
    ASSERT_EQ(part.size(), PART_FILE_RECORDS_OFFSET + lbas.size() * recSize);
    std::vector<unsigned char> disk = fileBytes(img);
    for (size_t i = 0; i < lbas.size(); i++) {
        size_t at = PART_FILE_RECORDS_OFFSET + i * recSize;
        EXPECT_EQ(be32at(part, at), PART_FILE_RECORD_MAGIC);
        EXPECT_EQ((u64)be32at(part, at + 4) << 32 | be32at(part, at + 8), lbas[i]);
        // Each record's sector must match the image's bytes at its LBA times 512.
        EXPECT_TRUE(std::equal(part.begin() + at + 12, part.begin() + at + recSize, disk.begin() + lbas[i] * 512))
            << "sector " << lbas[i];
    }

    PartRestoreRequest rreq;
    memset(&rreq, 0, sizeof rreq);
    // The restore writes into the .part.restoredDevice file, and the test reads only that file.
    rreq.restoreToDev = const_cast<char *>("/dev/unused");
    rreq.srcDev = const_cast<char *>(loop.path.c_str());
    rreq.receive = testPartRestoreCallBack;
    ASSERT_EQ(partitionRestoreRequest(&rreq, w.conn), 0);
    EXPECT_EQ(rreq.numSectors, (u32)lbas.size());
    std::vector<unsigned char> restored = fileBytes(w.data(name + ".part.restoredDevice"));
    // The output reaches exactly to the end of the last recorded sector: (8192 + 1) × 512 bytes.
    ASSERT_EQ(restored.size(), (size_t)(lbas.back() + 1) * 512);
    for (u64 s = 0; s <= lbas.back(); s++) {
        bool record = std::find(lbas.begin(), lbas.end(), s) != lbas.end();
        // Sectors between the records come back as zeros, not as the disk's contents.
        std::vector<unsigned char> want = record ? std::vector<unsigned char>(disk.begin() + s * 512,
                                                                              disk.begin() + (s + 1) * 512)
                                                 : std::vector<unsigned char>(512, 0);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), restored.begin() + s * 512)) << "sector " << s;
    }
    struct stat st;
    ASSERT_EQ(stat(w.data(name + ".part.restoredDevice").c_str(), &st), 0);
    // The restored file must be created with mode 0644, whatever else is set in its mode bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
