/*
 * The server emulator: request callbacks that stand in for the backup
 * server, so that the engine's block backup, block restore and partition
 * table backup and restore run with no server and no network.  A backup
 * lands in a test data directory in the server's own storage formats (the
 * data file of block.h, the .idx and .map files of idxfile.h, the .part
 * file of partfile.h) and a restore reads it back from there.
 *
 * Nothing in the agent installs these: tests and benchmarks put them into
 * BURequest, RestoreRequest, PartBackupRequest and PartRestoreRequest in
 * place of the network callbacks.  This library is never linked into
 * vornad.
 *
 * Files in the test data directory, name being the device path made a
 * name (devicePathToName: the backup's device, the restore's fromBUDevice)
 * and N the backup's number (the BURequest's setID, the RestoreRequest's
 * incrementalID; 0 is the seed):
 *
 *   name.seed.{data,idx,map}   the seed backup
 *   name.N.{data,idx,map}      incremental backup N
 *   name.TEMP.{data,idx,map}   the backup being written: renamed to one of
 *                              the above when it succeeds, deleted when it
 *                              fails
 *   ams.key                    the 56-byte change-map key of the last
 *                              successful backup
 *   name.part                  a partition-table backup
 *   name.part.restoredDevice   where a partition-table restore of name.part
 *                              writes
 *
 * A map entry {setID, idxFileOffset} names the set that holds the block:
 * a block stored in backup N gets {N, offset of its index entry}; a block
 * unchanged since the previous backup gets that backup's setID for it and
 * the offset 0xFFFFFFFF, so that every entry of set N points straight at
 * the set that holds the block's bytes.
 *
 * One directory, two paths.  The block backup and restore callbacks run in
 * the data child, chrooted in the agent's safedir as childuid; the
 * partition callbacks, the ams.key reader and scanDirIncremental run in
 * the privileged process.  So the directory lies inside safedir, writable
 * by childuid, and each side reaches it by its own path (as sumfiledir and
 * childsumfiledir do): emulatorDirs.dataDir from the privileged side,
 * emulatorDirs.childDataDir inside the chroot.
 *
 * Results: 0 success, 1 failure (logged by the failing call), unless noted.
 */
#ifndef AGENT_EMULATOR_EMULATOR_H
#define AGENT_EMULATOR_EMULATOR_H

#include "agent/config/config.h"
#include "agent/engine/burequest.h"
#include "agent/machine/parttable.h"
#include "agent/engine/restore.h"
#include "agent/formats/block.h"
#include "agent/formats/idxfile.h"
#include "agent/proto/codereader.h"
#include "quillan/2.6/quillan.h"
#include "runtime/types.h"

/* Every path the emulator builds, its NUL included; the device's name and
 * the number's suffix have their own limits. */
#define EMULATOR_PATH_SIZE 1024
#define EMULATOR_NAME_SIZE 512
#define EMULATOR_SUFFIX_SIZE 100

#define EMULATOR_DEFAULT_DATA_DIR "/root/testagent/var/testdata"
#define EMULATOR_DEFAULT_CHILD_DATA_DIR "./var/testdata"
#define EMULATOR_AMS_KEY_FILE "ams.key"

/* Entries the index and map writers hold before they write. */
#define EMULATOR_WRITER_BYTES 65536

struct EmulatorDirs {
    char dataDir[EMULATOR_PATH_SIZE];       /* full path: the privileged side */
    char childDataDir[EMULATOR_PATH_SIZE];  /* the same directory inside the data child's chroot */
};
/* The two paths; the defaults above until set. */
extern EmulatorDirs emulatorDirs;

/* Sets both paths (either may be null: left as it is); a path too long
 * for its field is refused. */
int setEmulatorDirs(const char *dataDir, const char *childDataDir);

/*
 * The test data directory rel (a relative path without "..") below the
 * options' safedir: made when missing, given to childuid:childgid with mode
 * 0700, and set as the emulator's directory on both sides.
 */
int prepareEmulatorDataDir(const AgentOptions *o, const char *rel);

/* ---- the block backup's data child ---- */

/* Fills the request's data-child callbacks with the emulator's. */
void setEmulatorBackupCallBacks(BURequest *req);

int testBUInfoCallBack(CodeEvent *ev, void *userData);
int testBlockWriteCallBack(CodeEvent *ev, void *userData);
int testBUResponseCallBack(CodeEvent *ev, void *userData);
int testSnapshotOnlyBUResponseCallBack(CodeEvent *ev, void *userData);
int testErrorExitCallBack(CodeEvent *ev, void *userData);
int testSumFileCallBack(CodeEvent *ev, void *userData);
/* The slot that needs no action (the keep-alive: no server waits). */
int testNullCallBack(CodeReader *reader, void *userData);

/* The batch's blocks into the open backup, in order: a block with data
 * gets an index entry, a record and a map entry of this set; a duplicate
 * takes the previous backup's map entry's set and offset 0xFFFFFFFF. */
int testFileBlockWriter(const Block *items, u32 count);

/* The change-map key: written to ams.key by the data child (childDataDir),
 * read by the privileged side (dataDir), which requires exactly 56
 * bytes. */
int writeAMSessionKey(const AMSessionKey *key);
int readAMSessionKey(AMSessionKey *key);

/*
 * Among the files name.X.map of the data directory: *highest the highest
 * number X (-1 when there is none) and *seed 1 when name.seed.map is
 * there.  An X that is neither "seed", "TEMP" nor a non-negative number
 * fails.
 */
int scanDirIncremental(const char *name, s32 *highest, int *seed);

/* ---- the block restore's data child ---- */

/* The open file sets 0 .. count-1 of a backup chain. */
struct RestoreFiles {
    u32 count;
    int *dataFiles;
    int *idxFiles;
    int *mapFiles;      /* read in block order */
    int *mapFiles2;     /* read by block number */
    IDXHeader *idxHeaders;
    MapHeader *mapHeaders;
    BlockReader **blockReaders;
    IEGetter **ieGetters;
    MEReader **meReaders;
    MEGetter **meGetters;
};

int newRestoreFiles(RestoreFiles **out, u32 count);
/* Opens set number (below count) of the device's name. */
int addRestoreFile(RestoreFiles *f, const char *name, u32 number);
/* Closes every descriptor open, frees the readers and the record. */
int closeRestoreFiles(RestoreFiles *f);
int openRestoreSeedTestFiles(const char *name, RestoreFiles **out);
/* Sets 0 to n: backup n and every one before it. */
int openRestoreIncrementalTestFiles(const char *name, u32 n, RestoreFiles **out);

/* The child's whole restore from the seed, or from backup incrementalID. */
int testSeedRestoreBlocksCallBack(AgentRChildProp *c);
int testIncrementalRestoreBlocksCallBack(AgentRChildProp *c);

/* ---- partition tables (the privileged side) ---- */

int testPartBackupCallBack(AgentPartBUProp *prop);
int testPartRestoreCallBack(AgentPartRProp *prop);

#endif
