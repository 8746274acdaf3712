/*
 * Pieces shared by the engine's state files: the block data file, the
 * index (.idx) and map (.map) files and the checksum (.sums) file.
 *
 * The .idx, .map and .sums files share one header layout, big-endian:
 *
 *    0  u32  file magic
 *    4  u32  file type magic
 *    8  u16  header size: the bytes from the version to the last field
 *   10  4    version, the bytes 00 01 00 00
 *   14  u16  dirty: 1 while the file is written, 0 once it is complete
 *   16  ...  the format's own fields
 *        u32  entry magic, then the fixed-size entries
 *
 * so the entries start at 14 + header size.  A dirty file is refused by
 * every reader: its writer never finished it.
 *
 * Reads here never decode bytes they did not get: a failed seek or a
 * short read fails the call, and a read window is emptied when a refill
 * fails.  Every function returns 0 or 1 (or a pointer, null on failure)
 * and logs its own reason at level 0.
 */
#ifndef AGENT_FORMATS_STATEFILE_H
#define AGENT_FORMATS_STATEFILE_H

#include <stddef.h>

#include "runtime/buffer.h"
#include "runtime/types.h"

#define STATE_FILE_VERSION 0x00010000u
#define STATE_FILE_DIRTY_OFFSET 14

/* How a .idx, .map or .sums file announces itself, and the words its
 * messages use for it. */
struct StateFileFormat {
    u32 fileMagic;
    u32 typeMagic;
    u32 entryMagic;
    u16 headerSize;
    u32 entrySize;
    const char *name;   /* "idx", "map", "sum" */
    const char *title;  /* "IDX", "Map", "sum" */
};

/* Offset of entry 0: the two magics, the header size word, the counted
 * header bytes and the entry magic. */
static inline u64 stateFileEntriesOffset(const StateFileFormat *f)
{
    return 10u + (u64)f->headerSize + 4u;
}

/*
 * Seeks to 0 and checks the magics, the header size and the version;
 * leaves the position at the dirty field.
 */
int checkStateFileStart(int fd, const StateFileFormat *f);

/* Reads one header field of n bytes at the current position;
 * "error reading header (<field>)" when the file ends first. */
int readStateFileField(int fd, void *dst, u32 n, const char *field);

/* A header field after the dirty flag: its offset in the header, its
 * size, and its name in messages. */
struct HeaderField {
    u32 offset;
    u32 size;
    const char *name;
};

/* Reads the fields in order into image (the header's bytes, indexed by
 * offset), each with readStateFileField. */
int readStateFileFields(int fd, u8 *image, const HeaderField *fields, int nfields);

/* Reads the entry magic at the current position. */
int readStateFileEntryMagic(int fd, const StateFileFormat *f);

/*
 * Refuses a header that announces more entries than the file holds
 * (checked for regular files only), so that no caller sizes a loop or an
 * allocation from a count the file cannot back.
 */
int checkStateFileEntries(int fd, const StateFileFormat *f, u32 entries);

/*
 * Rewrites one header field in place: checks the header start, writes n
 * bytes at offset, and puts the file position back where the caller had
 * it.  "error writing <name> file header (<field>)" on a failed write,
 * "lseek failed" on a failed seek.
 */
int rewriteStateFileField(int fd, const StateFileFormat *f, u64 offset, const void *bytes, u32 n,
                          const char *field);

/* One field of a fixed-size record: it ends at byte `end` of the record,
 * and a write that fails inside it logs `message`. */
struct FieldMessage {
    u32 end;
    const char *message;
};

/*
 * Writes n bytes made of records of recordSize bytes at the current
 * position.  A failed or short write is logged (with the system's reason)
 * under the message of the field in which it stopped.
 */
int writeRecords(int fd, const void *bytes, size_t n, u32 recordSize, const FieldMessage *fields,
                 int nfields);

/*
 * Moves to offset unless *pos is already there; *pos is the writer's own
 * idea of the file position.  "lseek failed", or "lseek returned
 * unexpected offset".
 */
int seekWriterTo(int fd, u64 *pos, u64 offset);

/*
 * Writes a batch of entries.  pack(entries, i, dst) writes entry i's bytes
 * and returns its index.  With pos null every entry is appended at the
 * current position; otherwise entry i goes to start + index x entry size,
 * runs of consecutive entries are written with one write and a seek is
 * made only where a run starts elsewhere, *pos following the file.
 */
typedef u64 (*PackEntryFn)(const void *entries, u32 i, u8 *dst);
int writeEntryBatch(int fd, u64 start, u64 *pos, const void *entries, u32 count, u32 entrySize,
                    PackEntryFn pack, const FieldMessage *fields, int nfields);

/*
 * A read window over a file: window->data holds the file's bytes from
 * *bufStart to *bufEnd (window->used of them).
 */
struct WindowMessages {
    const char *seek;       /* seek to the wanted offset failed */
    const char *readError;  /* the read failed */
    const char *empty;      /* the read gave nothing */
    const char *shortRead;  /* the read gave fewer bytes than needed */
};

/*
 * Fills the window from the descriptor's current position.  With empty
 * null an empty file is no error.  posMessage is logged when the position
 * cannot be taken.
 */
int fillWindowHere(Buffer *window, int fd, u64 *bufStart, u64 *bufEnd, const char *posMessage,
                   const char *readError, const char *empty);

/*
 * The need bytes at file offset, from the window when it holds them (the
 * end at *bufEnd included, unless strictEnd), else after a refill that
 * starts the window at offset.  Null on failure.
 */
const u8 *windowBytes(Buffer *window, int fd, u64 *bufStart, u64 *bufEnd, u64 offset, u32 need,
                      int strictEnd, const WindowMessages *m);

/*
 * Sequential reading of fixed-size entries, n at a time (the IEReader,
 * MEReader and BSReader of the three formats).  consumed counts the bytes
 * of the buffer already handed out.
 */
struct EntryReader {
    Buffer *buffer;  /* n entries */
    u32 n;
    u32 consumed;
    int fd;
};

/* The reader is allocated under label; a buffer past 4 GiB is refused. */
int newEntryReader(EntryReader **out, int fd, u32 n, u32 entrySize, const char *label);
int freeEntryReader(EntryReader *r);
/*
 * The next entry's bytes, refilling the buffer from the current position
 * when it is used up.  eof is logged at end of file or on a read error; a
 * file that ends inside an entry is refused.
 */
const u8 *nextEntry(EntryReader *r, u32 entrySize, const char *eof, const char *fileName);

#endif
