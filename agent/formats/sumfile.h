/*
 * The checksum file (<device name>.sums): the MD5 of every block of the
 * previous backup of one device, by block number.  The backup data child
 * writes it from the server's checksum stream; the privileged process
 * reads it during the block pass and deletes it when the backup ends.
 *
 * Format, big-endian (header scheme in statefile.h):
 *    0  u32  magic 0xF3F5EDF3
 *    4  u32  type magic 0xF3E6E8E4
 *    8  u16  header size 10
 *   10  4    version 00 01 00 00
 *   14  u16  dirty
 *   16  u32  partitionSize: blocks (entries) of the device
 *   20  u32  entry magic 0xF3E6F3F4
 *   24       entry n at 24 + 16n: the MD5 of block n
 *
 * The writer pre-sizes the file (one zero byte at its last position), so
 * the file is sparse and an entry never written reads as 16 zero bytes:
 * "no checksum", which the block pass treats as a new block.
 *
 * Results: 0 success, 1 failure (logged by the failing call), and 4 from
 * readSumFileHeader for a dirty file.
 */
#ifndef AGENT_FORMATS_SUMFILE_H
#define AGENT_FORMATS_SUMFILE_H

#include "agent/formats/statefile.h"
#include "runtime/buffer.h"
#include "runtime/types.h"

struct Block;

#define SUM_FILE_MAGIC 0xF3F5EDF3u
#define SUM_FILE_TYPE_MAGIC 0xF3E6E8E4u
#define SUM_ENTRY_MAGIC 0xF3E6F3F4u
#define SUM_HEADER_SIZE 10
#define SUM_HEADER_BYTES 24
#define SUM_ENTRY_BYTES 16
/* readSumFileHeader's answer for a file whose writer never finished. */
#define SUM_FILE_DIRTY 4
/* Room for a checksum file's path, its NUL included. */
#define SUM_FILE_PATH_MAX 1024
/* Entries the writer batches; bytes the getter reads at once. */
#define SUM_WRITER_ENTRIES 65536
#define SUM_GETTER_WINDOW 65536

struct SumFileHeader {
    u16 dirty;
    u32 partitionSize;
};

struct BlockSum {
    u32 blockNum;
    u8 md5Sum[16];
};

/* Writes entries at their block positions, batching and seeking only
 * between runs of consecutive blocks. */
struct BSWriter {
    BlockSum *entries;
    u32 capacity;
    u32 count;
    int fd;
    u64 start;       /* file offset of entry 0 */
    u64 pos;         /* the file position as the writer left it */
    u32 blockCount;  /* entries beyond it are refused */
};

/* Random access by block number through a window. */
struct BSGetter {
    Buffer *window;
    int fd;
    u64 bufStart;
    u64 bufEnd;
    u64 bsStartOffset;  /* file offset of entry 0 */
};

/* Sequential reading, n entries at a time. */
typedef EntryReader BSReader;

/* The data child's side of one backup's checksum file. */
struct SumFileWriteState {
    int isOpen;
    int fd;
    char path[SUM_FILE_PATH_MAX];
    SumFileHeader header;
    BSWriter *writer;
};

/* The privileged process's side. */
struct SumFileReadState {
    int isOpen;
    int fd;
    char path[SUM_FILE_PATH_MAX];
    BSGetter *getter;
    u32 partitionSize;  /* entries of the file: blocks of the device as the previous backup saw it */
};

/* Header.  readSumFileHeader leaves the position at entry 0; a dirty
 * file is a warning and the result SUM_FILE_DIRTY; a file that holds
 * fewer entries than partitionSize is refused.  setSumFileDirty rewrites
 * the dirty flag in place and returns to the caller's position. */
int writeSumFileHeader(const SumFileHeader *h, int fd);
int checkSumFileHeaderStart(int fd);
int readSumFileHeader(SumFileHeader *h, int fd);
int setSumFileDirty(int fd, const SumFileHeader *h);

/* Entries.  The create functions leave in *out whatever record they made
 * before a failure; the free functions accept it. */
/* Entry 0 is at the current position; with blockCount not 0 the file is
 * pre-sized to hold blockCount entries. */
int newBSWriter(BSWriter **out, u32 capacity, int fd, u32 blockCount);
int addBS(const BlockSum *e, BSWriter *w);
/* addBS of a Block's number and MD5. */
int addBlockBS(const Block *b, BSWriter *w);
int flushBSWriter(BSWriter *w);
int freeBSWriter(BSWriter *w);
int newBSGetter(BSGetter **out, int fd, u32 windowSize);
int getBS(BlockSum *e, BSGetter *g, u32 blockNum);
int freeBSGetter(BSGetter *g);
int newBSReader(BSReader **out, int fd, u32 n);
/* The next entry's MD5; blockNum is left to the caller's count. */
int readBS(BlockSum *e, BSReader *r);
int freeBSReader(BSReader *r);

/*
 * One backup.  dir is the configured directory (the child's
 * childsumfiledir, relative to its chroot; the privileged process's
 * sumfiledir) and deviceName the device's file name as devicePathToName
 * gives it.  The file is <dir>/<deviceName>.sums.  A state record that
 * was zeroed counts as closed.
 */
int openSumFileWrite(SumFileWriteState *s, const char *dir, const char *deviceName, u32 blockCount);
/* Marks the file complete (the caller has flushed the writer) and closes
 * it; when the flag cannot be written the file stays open and dirty. */
int closeSumFileWriter(SumFileWriteState *s);
/* A transfer that broke off: frees the writer, closes the file and
 * deletes it, so that nothing can take it for complete. */
int abandonSumFileWrite(SumFileWriteState *s);
int openSumFileRead(SumFileReadState *s, const char *dir, const char *deviceName);
/* Closes and deletes the file. */
int closeSumFileRead(SumFileReadState *s);
/* Deletes <dir>/<deviceName>.sums; a missing file is no error. */
int deleteSumFile(const char *dir, const char *deviceName);

#endif
