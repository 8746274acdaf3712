/*
 * One compiled view of quillan.h's layout: every record's size, every
 * field's offset and size, every request code.  The views compiled as
 * kernel C, user C and C++ are compared by test_quillan_h.cpp.
 */
#ifndef QUILLAN_TESTS_LAYOUT_H
#define QUILLAN_TESTS_LAYOUT_H

#ifdef __cplusplus
extern "C" {
#endif

/* One entry per record, field or command. Records use name and size, fields add offset, and a
   command keeps its request code in size. */
struct qu_layout_entry {
	const char *name;		/* "Record", "Record.field" or a command */
	unsigned long size;		/* bytes; for a command its request code */
	unsigned long offset;		/* fields only */
};

/* A view's name and its table of count entries, built from QU_LAYOUT_ENTRIES so that index i names
   the same item in every view. */
struct qu_layout {
	const char *view;
	const struct qu_layout_entry *entries;
	int count;
};

/* The entries, in one order for every view. */
#define QU_LAYOUT_ENTRIES \
	QU_RECORD(AMSessionKey) \
	QU_FIELD(AMSessionKey, key) \
	QU_RECORD(BlockSize) \
	QU_FIELD(BlockSize, major) \
	QU_FIELD(BlockSize, minor) \
	QU_FIELD(BlockSize, blockSize) \
	QU_FIELD(BlockSize, partitionSizeKB) \
	QU_RECORD(GetBlockSize) \
	QU_FIELD(GetBlockSize, major) \
	QU_FIELD(GetBlockSize, minor) \
	QU_FIELD(GetBlockSize, bs) \
	QU_FIELD(GetBlockSize, len) \
	QU_FIELD(GetBlockSize, pad) \
	QU_RECORD(StartBackup) \
	QU_FIELD(StartBackup, major) \
	QU_FIELD(StartBackup, minor) \
	QU_FIELD(StartBackup, totalBlocks) \
	QU_FIELD(StartBackup, maxCacheBlocks) \
	QU_RECORD(SnapShot) \
	QU_FIELD(SnapShot, amsKey) \
	QU_FIELD(SnapShot, len) \
	QU_FIELD(SnapShot, pad) \
	QU_RECORD(State) \
	QU_FIELD(State, major) \
	QU_FIELD(State, minor) \
	QU_FIELD(State, state) \
	QU_FIELD(State, blockSize) \
	QU_FIELD(State, mmapSize) \
	QU_RECORD(GetState) \
	QU_FIELD(GetState, s) \
	QU_FIELD(GetState, len) \
	QU_FIELD(GetState, pad) \
	QU_RECORD(AutoMapState) \
	QU_FIELD(AutoMapState, major) \
	QU_FIELD(AutoMapState, minor) \
	QU_FIELD(AutoMapState, state) \
	QU_FIELD(AutoMapState, mapLen) \
	QU_FIELD(AutoMapState, mapSize) \
	QU_FIELD(AutoMapState, amsKey) \
	QU_RECORD(GetAutoMapState) \
	QU_FIELD(GetAutoMapState, ams) \
	QU_FIELD(GetAutoMapState, len) \
	QU_FIELD(GetAutoMapState, pad) \
	QU_RECORD(UserBlockMap) \
	QU_FIELD(UserBlockMap, map) \
	QU_FIELD(UserBlockMap, mapLen) \
	QU_FIELD(UserBlockMap, pad) \
	QU_RECORD(LoadBlockMap) \
	QU_FIELD(LoadBlockMap, bm) \
	QU_FIELD(LoadBlockMap, len) \
	QU_FIELD(LoadBlockMap, pad) \
	QU_RECORD(GetAutoMap) \
	QU_FIELD(GetAutoMap, bm) \
	QU_FIELD(GetAutoMap, len) \
	QU_FIELD(GetAutoMap, pad) \
	QU_RECORD(DirtyBlock) \
	QU_FIELD(DirtyBlock, blockNum) \
	QU_RECORD(ReadBlocks) \
	QU_FIELD(ReadBlocks, startBlockNum) \
	QU_FIELD(ReadBlocks, numBlocks) \
	QU_FIELD(ReadBlocks, data) \
	QU_COMMAND(doGetBlockSize) \
	QU_COMMAND(doStartBackup) \
	QU_COMMAND(doSnapShot) \
	QU_COMMAND(doGetState) \
	QU_COMMAND(doGetAutoMapState) \
	QU_COMMAND(doNoLoadFromAutoMap) \
	QU_COMMAND(doNoStartAutoMap) \
	QU_COMMAND(doLoadBlockMap) \
	QU_COMMAND(doGetAutoMap) \
	QU_COMMAND(doGetDirtyBlock) \
	QU_COMMAND(doReadBlocks) \
	QU_COMMAND(doGetVersionMajor) \
	QU_COMMAND(doGetVersionMinor) \
	QU_COMMAND(doSync) \
	QU_COMMAND(doUnload) \
	QU_COMMAND(doShutdown)

/* The two-step expansion makes QU_VIEW expand before the paste. For example, with QU_VIEW defined
   as user, QU_LAYOUT_FN(QU_VIEW) names quillan_layout_user rather than quillan_layout_QU_VIEW. */
#define QU_LAYOUT_FN2(view) quillan_layout_##view
#define QU_LAYOUT_FN(view) QU_LAYOUT_FN2(view)

#ifdef QU_VIEW
/* Declared only when QU_VIEW is defined, giving each compiled view its own accessor for its table.
   The C linkage keeps the C++ view's name the same as the C views'. */
const struct qu_layout *QU_LAYOUT_FN(QU_VIEW)(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
