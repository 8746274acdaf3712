/*
 * The layout of quillan.h as this compilation sees it (QU_VIEW names the
 * view: kernel C of one release, or user C).  Also shows that a command
 * code can be a case label, as the driver's dispatcher needs.
 */
#include "quillan/2.6/quillan.h"
#include "quillan/tests/layout.h"

#define QU_STR2(x) #x
#define QU_STR(x) QU_STR2(x)

#define QU_RECORD(r) { #r, sizeof(r), 0 },
#define QU_FIELD(r, f) { #r "." #f, sizeof(((r *)0)->f), offsetof(r, f) },
#define QU_COMMAND(c) { #c, (unsigned long)(c), 0 },

static const struct qu_layout_entry entries[] = { QU_LAYOUT_ENTRIES };

static const struct qu_layout layout = { QU_STR(QU_VIEW), entries, sizeof(entries) / sizeof(entries[0]) };

const struct qu_layout *QU_LAYOUT_FN(QU_VIEW)(void)
{
	switch (layout.count) {
	case doGetBlockSize:
	case doNoLoadFromAutoMap:
		return 0;
	}
	return &layout;
}
