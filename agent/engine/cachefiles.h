/*
 * The copy-on-write cache files of one block backup.
 *
 * While the data child sends a batch, the privileged process must not
 * touch the batch's region or buffers, yet the driver's copy-on-write
 * cache fills while blocks of the snapshot are overwritten.  So the blocks
 * it drains meanwhile go raw into a pair of files in the cache directory,
 * which the pass replays to the network once it is done (blockpass.h):
 *
 *   <cachedir>/<device name>.cache.idx   an index file (idxfile.h): dirty 1
 *                                        while written, setID 0xFFFFFFFF,
 *                                        one 14-byte entry per record
 *   <cachedir>/<device name>.cache.data  a data file (block.h): the magic,
 *                                        then records of 21 + block size
 *                                        bytes: the block raw, with its MD5
 *
 * The device name is the request's device path after "/dev/" with every
 * "/" a "-".  The header's dataFileSize is the offset of the next record:
 * 4 + n x (21 + block size) for n records.
 *
 * The files are root's and hold a customer's blocks: they are made 0600,
 * never through a symbolic link, and always afresh (a file left behind is
 * unlinked and the new one made exclusively).  They never outlive the
 * backup: every path out of the pass deletes them.
 *
 * Results: 0 success, 1 failure (logged by the failing call).
 */
#ifndef AGENT_ENGINE_CACHEFILES_H
#define AGENT_ENGINE_CACHEFILES_H

#include "agent/engine/buprop.h"
#include "agent/formats/block.h"
#include "runtime/types.h"

/* Entries the index writer holds; entries and records the replay reads at once. */
#define CACHE_IE_WRITER_ENTRIES 65536
#define CACHE_IE_READER_ENTRIES 0xE0000
#define CACHE_REPLAY_WINDOW_RECORDS 64

/* A zeroed record with both descriptors -1. */
void initCacheFiles(CacheFiles *c);
/* The two paths for the device in dir ("file path (%s) exceeds buffer
 * length (%i)"). */
int cacheFilePaths(CacheFiles *c, const char *dir, const char *devicePath);
/* Creates both files and writes their heads; blockWriterCapacity is the
 * records the data writer batches (a drain's run).  On failure nothing
 * is left. */
int openCacheFilesWrite(CacheFiles *c, const char *dir, const char *devicePath, u32 blockSize,
                        u32 blockWriterCapacity);
/* One raw block (its number, bytes and MD5) into the files. */
int addCacheBlock(CacheFiles *c, const Block *raw);
/* After each drained run: the records onto the data file. */
int flushCacheBlocks(CacheFiles *c);
/* Flushes the index, writes the final counts and clears the dirty flag;
 * frees the writers and closes both files (which stay on disk). */
int closeCacheFilesWrite(CacheFiles *c);
/* Opens both for the replay: the index header (a dirty one is refused),
 * an index reader and a data reader whose window holds windowRecords. */
int openCacheFilesRead(CacheFiles *c, u32 windowRecords);
/* Frees the readers and closes the files; they stay on disk. */
void closeCacheFilesRead(CacheFiles *c);
/* Closes whatever is open and unlinks both files. */
int deleteCacheFiles(CacheFiles *c);

#endif
