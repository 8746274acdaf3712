/*
 * quillan: the driver's device interface, shared byte for byte by the
 * driver (kernel C, built with __KERNEL__) and the agent (user C or C++).
 *
 * The device node is /dev/quillan, character device 120:0, opened for
 * reading and writing; one open file is one driver session.  Every
 * command is an ioctl of type '*' whose number and record size are in the
 * request code; the driver answers 0 or one of the small result codes
 * below (doStartBackup and doGetDirtyBlock can also fail with a negative
 * kernel error).
 *
 * Records are fixed little-endian x86-64 layouts: pointers are 8 bytes and
 * every record that holds a pointer is padded to a multiple of 8 with an
 * explicit field.  The checks at the end stop the build of either side
 * when a size, an offset or a request code moves.
 *
 * Devices cross as two u32, major and minor; the driver forms the kernel
 * device number as (major << 20) | minor.
 *
 * Bitmaps (UserBlockMap) are ceil(mapLen / 8) bytes; block n is bit n % 8
 * (least significant first) of byte n / 8.
 *
 * Mapped regions: after doStartBackup (state 2 or above) a session may map
 * at most two regions, each with mmap at offset 0, readable, not writable,
 * private, of at most State.mmapSize bytes (at most 256 pages of 4096).
 * doReadBlocks names the start of one region in ReadBlocks.data; block i
 * of the call lands at byte i * blockSize of that region.
 */
#ifndef QUILLAN_H
#define QUILLAN_H

#ifdef __KERNEL__
#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/ioctl.h>
typedef u32 qu_u32;
typedef s32 qu_s32;
#define QU_USER __user
#else
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
typedef uint32_t qu_u32;
typedef int32_t qu_s32;
#define QU_USER
#endif

#define QUILLAN_DEVICE "/dev/quillan"
#define QUILLAN_MODULE "quillan"
#define QUILLAN_MAJOR 120
#define QUILLAN_MINOR 0
#define QUILLAN_IOC_TYPE '*'

#define QUILLAN_KEY_LEN 56
#define QUILLAN_MAX_REGIONS 2
#define QUILLAN_MAX_REGION_PAGES 256

/* Device numbers as the driver forms and reports them. */
#define QU_MINORBITS 20
#define QU_MKDEV(major, minor) (((major) << QU_MINORBITS) | (minor))
#define QU_MAJOR(dev) ((dev) >> QU_MINORBITS)
#define QU_MINOR(dev) ((dev) & ((1U << QU_MINORBITS) - 1))

/* Results of the commands (10 is a state, never a result). */
#define QU_OK 0
#define QU_ERR_NOT_INITIALISED 1	/* also: no queue or real make-request function */
#define QU_ERR_INVALID 2		/* no session, wrong state, bad argument, range, map size or region */
#define QU_ERR_BLOCK_SIZE 3		/* also: module going away at open, cleaning state, doShutdown */
#define QU_ERR_UNKNOWN_COMMAND 4
#define QU_ERR_NO_MEMORY 5
#define QU_ERR_COPY_FROM_USER 6
#define QU_ERR_COPY_TO_USER 7
#define QU_ERR_NO_DEVICE 8		/* not found or not mounted */
#define QU_ERR_BACKUP_RUNNING 9		/* another session runs a backup */
#define QU_ERR_NOT_IDLE 11		/* doStartBackup on a session not in state 0 */
#define QU_ERR_UNREADABLE 12		/* some blocks came back zero-filled */

/* Session states. */
#define QU_STATE_OPEN 0
#define QU_STATE_STARTING 1
#define QU_STATE_STARTED 2
#define QU_STATE_SNAPSHOT 4
#define QU_STATE_LOADING_MAP 5
#define QU_STATE_MAP_LOADED 6
#define QU_STATE_ENDING 7
#define QU_STATE_READ_ERROR 8
#define QU_STATE_MAP_ERROR 9
#define QU_STATE_CACHE_FULL 10
#define QU_STATE_REFUSED 12
#define QU_STATE_REQUEST_NOMEM 13

/* AutoMapState.state: whether the write journal has followed every write
 * since the backup that holds its key. */
#define QU_AUTOMAP_NOT_IN_SYNC 0
#define QU_AUTOMAP_IN_SYNC 1

/* The automap session key that ties a change map to the backup that started it. */
typedef struct AMSessionKey {
	unsigned char key[QUILLAN_KEY_LEN];
} AMSessionKey;

/* doGetBlockSize out. */
typedef struct BlockSize {
	qu_u32 major;
	qu_u32 minor;
	qu_s32 blockSize;		/* file-system block size in bytes */
	qu_u32 partitionSizeKB;
} BlockSize;

/* doGetBlockSize in. */
typedef struct GetBlockSize {
	qu_u32 major;
	qu_u32 minor;
	BlockSize QU_USER *bs;
	qu_u32 len;			/* bytes accepted at bs (the agent passes 16) */
	qu_u32 pad;
} GetBlockSize;

/* doStartBackup in. */
typedef struct StartBackup {
	qu_u32 major;
	qu_u32 minor;
	qu_u32 totalBlocks;		/* file-system blocks on the device */
	qu_u32 maxCacheBlocks;		/* copy-on-write cache limit in blocks */
} StartBackup;

/* doSnapShot in. */
typedef struct SnapShot {
	AMSessionKey QU_USER *amsKey;
	qu_u32 len;			/* bytes readable at amsKey (the agent passes 56) */
	qu_u32 pad;
} SnapShot;

/* doGetState out. */
typedef struct State {
	qu_u32 major;
	qu_u32 minor;
	qu_u32 state;
	qu_s32 blockSize;
	qu_s32 mmapSize;		/* largest region in bytes: max region pages * 4096 */
} State;

/* doGetState in. */
typedef struct GetState {
	State QU_USER *s;
	qu_u32 len;			/* the agent passes 20 */
	qu_u32 pad;
} GetState;

/* doGetAutoMapState out. */
typedef struct AutoMapState {
	qu_u32 major;
	qu_u32 minor;
	qu_u32 state;			/* QU_AUTOMAP_IN_SYNC, else not in sync or no session */
	qu_u32 mapLen;			/* bits */
	qu_u32 mapSize;			/* bytes */
	AMSessionKey amsKey;
} AutoMapState;

/* doGetAutoMapState in. */
typedef struct GetAutoMapState {
	AutoMapState QU_USER *ams;
	qu_u32 len;			/* the agent passes 76 */
	qu_u32 pad;
} GetAutoMapState;

/* A bitmap in user memory. */
typedef struct UserBlockMap {
	unsigned char QU_USER *map;
	qu_u32 mapLen;			/* bits */
	qu_u32 pad;
} UserBlockMap;

/* doLoadBlockMap in. */
typedef struct LoadBlockMap {
	UserBlockMap QU_USER *bm;
	qu_u32 len;			/* the agent passes 16; not read by the driver */
	qu_u32 pad;
} LoadBlockMap;

/* doGetAutoMap in. */
typedef struct GetAutoMap {
	UserBlockMap QU_USER *bm;
	qu_u32 len;			/* the agent passes 16; not read by the driver */
	qu_u32 pad;
} GetAutoMap;

/* doGetDirtyBlock in: where to store the next dirty block, 0xFFFFFFFF for none. */
typedef struct DirtyBlock {
	qu_u32 QU_USER *blockNum;
} DirtyBlock;

#define QU_NO_DIRTY_BLOCK 0xFFFFFFFFU

/* doReadBlocks in. */
typedef struct ReadBlocks {
	qu_u32 startBlockNum;
	qu_u32 numBlocks;
	void QU_USER *data;		/* the start of one of the session's regions */
} ReadBlocks;

/* Commands (number 11 is not assigned). */
#define doGetBlockSize _IOW(QUILLAN_IOC_TYPE, 0, GetBlockSize)
#define doStartBackup _IOW(QUILLAN_IOC_TYPE, 1, StartBackup)
#define doSnapShot _IOW(QUILLAN_IOC_TYPE, 2, SnapShot)
#define doGetState _IOW(QUILLAN_IOC_TYPE, 3, GetState)
#define doGetAutoMapState _IOW(QUILLAN_IOC_TYPE, 4, GetAutoMapState)
#define doNoLoadFromAutoMap _IO(QUILLAN_IOC_TYPE, 5)
#define doNoStartAutoMap _IO(QUILLAN_IOC_TYPE, 6)
#define doLoadBlockMap _IOW(QUILLAN_IOC_TYPE, 7, LoadBlockMap)
#define doGetAutoMap _IOW(QUILLAN_IOC_TYPE, 8, GetAutoMap)
#define doGetDirtyBlock _IOW(QUILLAN_IOC_TYPE, 9, DirtyBlock)
#define doReadBlocks _IOW(QUILLAN_IOC_TYPE, 10, ReadBlocks)
#define doGetVersionMajor _IOW(QUILLAN_IOC_TYPE, 12, int)
#define doGetVersionMinor _IOW(QUILLAN_IOC_TYPE, 13, int)
#define doSync _IOW(QUILLAN_IOC_TYPE, 14, int)
#define doUnload _IOW(QUILLAN_IOC_TYPE, 15, int)
#define doShutdown _IOW(QUILLAN_IOC_TYPE, 16, int)

/*
 * Layout checks: a negative array size stops the build, on any compiler
 * old or new, C or C++.
 */
#define QU_CHECK(name, cond) typedef char quillan_check_##name[(cond) ? 1 : -1]

/*
 * The compiler's own offsetof where it has one (gcc from 3.4): the
 * kernel's offsetof is a cast of a null pointer before 2.6.11, which is no
 * constant for an array bound at file scope.
 */
#if defined(__GNUC__) && (__GNUC__ > 3 || (__GNUC__ == 3 && __GNUC_MINOR__ >= 4))
#define QU_OFFSETOF(type, member) __builtin_offsetof(type, member)
#else
#define QU_OFFSETOF(type, member) offsetof(type, member)
#endif

/*
 * The request codes as numbers, built from the record sizes directly: the
 * kernel's _IOW checks its size argument in a way that is no constant for
 * an array bound.  That the commands above equal these (and the system's
 * _IOW) is proved by the header's test in every build.
 */
#define QU_IOW(nr, type) _IOC(_IOC_WRITE, QUILLAN_IOC_TYPE, (nr), sizeof(type))

QU_CHECK(AMSessionKey_size, sizeof(AMSessionKey) == 56);

QU_CHECK(BlockSize_size, sizeof(BlockSize) == 16);
QU_CHECK(BlockSize_major, QU_OFFSETOF(BlockSize, major) == 0);
QU_CHECK(BlockSize_minor, QU_OFFSETOF(BlockSize, minor) == 4);
QU_CHECK(BlockSize_blockSize, QU_OFFSETOF(BlockSize, blockSize) == 8);
QU_CHECK(BlockSize_partitionSizeKB, QU_OFFSETOF(BlockSize, partitionSizeKB) == 12);

QU_CHECK(GetBlockSize_size, sizeof(GetBlockSize) == 24);
QU_CHECK(GetBlockSize_major, QU_OFFSETOF(GetBlockSize, major) == 0);
QU_CHECK(GetBlockSize_minor, QU_OFFSETOF(GetBlockSize, minor) == 4);
QU_CHECK(GetBlockSize_bs, QU_OFFSETOF(GetBlockSize, bs) == 8);
QU_CHECK(GetBlockSize_len, QU_OFFSETOF(GetBlockSize, len) == 16);
QU_CHECK(GetBlockSize_pad, QU_OFFSETOF(GetBlockSize, pad) == 20);

QU_CHECK(StartBackup_size, sizeof(StartBackup) == 16);
QU_CHECK(StartBackup_major, QU_OFFSETOF(StartBackup, major) == 0);
QU_CHECK(StartBackup_minor, QU_OFFSETOF(StartBackup, minor) == 4);
QU_CHECK(StartBackup_totalBlocks, QU_OFFSETOF(StartBackup, totalBlocks) == 8);
QU_CHECK(StartBackup_maxCacheBlocks, QU_OFFSETOF(StartBackup, maxCacheBlocks) == 12);

QU_CHECK(SnapShot_size, sizeof(SnapShot) == 16);
QU_CHECK(SnapShot_amsKey, QU_OFFSETOF(SnapShot, amsKey) == 0);
QU_CHECK(SnapShot_len, QU_OFFSETOF(SnapShot, len) == 8);
QU_CHECK(SnapShot_pad, QU_OFFSETOF(SnapShot, pad) == 12);

QU_CHECK(State_size, sizeof(State) == 20);
QU_CHECK(State_major, QU_OFFSETOF(State, major) == 0);
QU_CHECK(State_minor, QU_OFFSETOF(State, minor) == 4);
QU_CHECK(State_state, QU_OFFSETOF(State, state) == 8);
QU_CHECK(State_blockSize, QU_OFFSETOF(State, blockSize) == 12);
QU_CHECK(State_mmapSize, QU_OFFSETOF(State, mmapSize) == 16);

QU_CHECK(GetState_size, sizeof(GetState) == 16);
QU_CHECK(GetState_s, QU_OFFSETOF(GetState, s) == 0);
QU_CHECK(GetState_len, QU_OFFSETOF(GetState, len) == 8);
QU_CHECK(GetState_pad, QU_OFFSETOF(GetState, pad) == 12);

QU_CHECK(AutoMapState_size, sizeof(AutoMapState) == 76);
QU_CHECK(AutoMapState_major, QU_OFFSETOF(AutoMapState, major) == 0);
QU_CHECK(AutoMapState_minor, QU_OFFSETOF(AutoMapState, minor) == 4);
QU_CHECK(AutoMapState_state, QU_OFFSETOF(AutoMapState, state) == 8);
QU_CHECK(AutoMapState_mapLen, QU_OFFSETOF(AutoMapState, mapLen) == 12);
QU_CHECK(AutoMapState_mapSize, QU_OFFSETOF(AutoMapState, mapSize) == 16);
QU_CHECK(AutoMapState_amsKey, QU_OFFSETOF(AutoMapState, amsKey) == 20);

QU_CHECK(GetAutoMapState_size, sizeof(GetAutoMapState) == 16);
QU_CHECK(GetAutoMapState_ams, QU_OFFSETOF(GetAutoMapState, ams) == 0);
QU_CHECK(GetAutoMapState_len, QU_OFFSETOF(GetAutoMapState, len) == 8);
QU_CHECK(GetAutoMapState_pad, QU_OFFSETOF(GetAutoMapState, pad) == 12);

QU_CHECK(UserBlockMap_size, sizeof(UserBlockMap) == 16);
QU_CHECK(UserBlockMap_map, QU_OFFSETOF(UserBlockMap, map) == 0);
QU_CHECK(UserBlockMap_mapLen, QU_OFFSETOF(UserBlockMap, mapLen) == 8);
QU_CHECK(UserBlockMap_pad, QU_OFFSETOF(UserBlockMap, pad) == 12);

QU_CHECK(LoadBlockMap_size, sizeof(LoadBlockMap) == 16);
QU_CHECK(LoadBlockMap_bm, QU_OFFSETOF(LoadBlockMap, bm) == 0);
QU_CHECK(LoadBlockMap_len, QU_OFFSETOF(LoadBlockMap, len) == 8);
QU_CHECK(LoadBlockMap_pad, QU_OFFSETOF(LoadBlockMap, pad) == 12);

QU_CHECK(GetAutoMap_size, sizeof(GetAutoMap) == 16);
QU_CHECK(GetAutoMap_bm, QU_OFFSETOF(GetAutoMap, bm) == 0);
QU_CHECK(GetAutoMap_len, QU_OFFSETOF(GetAutoMap, len) == 8);
QU_CHECK(GetAutoMap_pad, QU_OFFSETOF(GetAutoMap, pad) == 12);

QU_CHECK(DirtyBlock_size, sizeof(DirtyBlock) == 8);
QU_CHECK(DirtyBlock_blockNum, QU_OFFSETOF(DirtyBlock, blockNum) == 0);

QU_CHECK(ReadBlocks_size, sizeof(ReadBlocks) == 16);
QU_CHECK(ReadBlocks_startBlockNum, QU_OFFSETOF(ReadBlocks, startBlockNum) == 0);
QU_CHECK(ReadBlocks_numBlocks, QU_OFFSETOF(ReadBlocks, numBlocks) == 4);
QU_CHECK(ReadBlocks_data, QU_OFFSETOF(ReadBlocks, data) == 8);

QU_CHECK(doGetBlockSize, QU_IOW(0, GetBlockSize) == 0x40182A00U);
QU_CHECK(doStartBackup, QU_IOW(1, StartBackup) == 0x40102A01U);
QU_CHECK(doSnapShot, QU_IOW(2, SnapShot) == 0x40102A02U);
QU_CHECK(doGetState, QU_IOW(3, GetState) == 0x40102A03U);
QU_CHECK(doGetAutoMapState, QU_IOW(4, GetAutoMapState) == 0x40102A04U);
QU_CHECK(doNoLoadFromAutoMap, _IOC(_IOC_NONE, QUILLAN_IOC_TYPE, 5, 0) == 0x2A05U);
QU_CHECK(doNoStartAutoMap, _IOC(_IOC_NONE, QUILLAN_IOC_TYPE, 6, 0) == 0x2A06U);
QU_CHECK(doLoadBlockMap, QU_IOW(7, LoadBlockMap) == 0x40102A07U);
QU_CHECK(doGetAutoMap, QU_IOW(8, GetAutoMap) == 0x40102A08U);
QU_CHECK(doGetDirtyBlock, QU_IOW(9, DirtyBlock) == 0x40082A09U);
QU_CHECK(doReadBlocks, QU_IOW(10, ReadBlocks) == 0x40102A0AU);
QU_CHECK(doGetVersionMajor, QU_IOW(12, int) == 0x40042A0CU);
QU_CHECK(doGetVersionMinor, QU_IOW(13, int) == 0x40042A0DU);
QU_CHECK(doSync, QU_IOW(14, int) == 0x40042A0EU);
QU_CHECK(doUnload, QU_IOW(15, int) == 0x40042A0FU);
QU_CHECK(doShutdown, QU_IOW(16, int) == 0x40042A10U);

#endif
