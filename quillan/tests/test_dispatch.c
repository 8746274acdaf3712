/*
 * The module and its device as the agent reaches them: load and unload,
 * open, the ioctl dispatcher's checks and copies for every command.
 */
#include "fixture.h"
#include <linux/string.h>
#include <linux/vmalloc.h>

struct disp_fx {
	struct fx_disk d;
	struct fx_agent a;
};

static void setUp(struct disp_fx *f)
{
	memset(f, 0, sizeof(*f));
	fxModuleLoad();
	fxDiskNew(&f->d, 1 << 20);
	fxPartition(&f->d, 1, 2048, 8192);
	fxPartition(&f->d, 2, 20480, 8192);
	fxMount(&f->d, 1, 1024);
	KS_CHECK(fxOpen(&f->a) >= 0);
}

static void tearDown(struct disp_fx *f)
{
	fxClose(&f->a);
	/* Change maps outlive sessions: the unload ends them while their disks exist. */
	fxModuleUnload();
	fxDiskFree(&f->d);
}

KS_TEST(module_load_and_unload_lines)
{
	ks_printk_clear();
	fxModuleLoad();
	KS_CHECK(fxLogged("<6>zovInit: quillan version 3.1.0 build 9504 loaded"));
	fxModuleUnload();
	KS_CHECK(fxLogged("<6>zovUnload: quillan version 3.1.0 build 9504 ready to be unloaded"));
	KS_CHECK(fxLogged("<6>zovExit: quillan version 3.1.0 build 9504 exiting"));
}

/* Open: an administrator's only; a module going away refuses; the open file keeps the module. */
KS_TEST(open_rules)
{
	struct fx_agent a, b;

	fxModuleLoad();
	a.proc = ks_proc_new();
	ks_proc_set_capable(a.proc, 0);
	KS_CHECK_EQ(ks_open(a.proc, QUILLAN_MAJOR, 0, KS_O_RDWR), -EPERM);
	ks_proc_exit(a.proc);

	KS_REQUIRE(fxOpen(&a) >= 0);
	KS_CHECK_EQ(ks_module_unload(), -EBUSY);
	ks_module_set_going(1);
	KS_CHECK(fxOpen(&b) < 0);
	fxClose(&b);
	ks_module_set_going(0);
	fxClose(&a);
	KS_CHECK_EQ(ks_module_refs(), 0);
	fxModuleUnload();
}

KS_TEST(version_shutdown_and_unknown_commands)
{
	struct disp_fx f;
	int v = 0;

	setUp(&f);
	KS_CHECK_EQ(fxIoctl(&f.a, doGetVersionMajor, &v), 0);
	KS_CHECK_EQ(v, 3);
	KS_CHECK_EQ(fxIoctl(&f.a, doGetVersionMinor, &v), 0);
	KS_CHECK_EQ(v, 1);
	ks_user_fault_add((unsigned long)&v, sizeof(v));
	KS_CHECK_EQ(fxIoctl(&f.a, doGetVersionMinor, &v), 7);
	KS_CHECK(fxLogged("<3>zovIOCTL: copy to user space failed"));
	ks_user_fault_clear();
	KS_CHECK_EQ(fxIoctl(&f.a, doShutdown, NULL), 3);
	KS_CHECK_EQ(fxIoctl(&f.a, doSync, NULL), 0);

	/* Number 11, and known numbers with other size bits or directions. */
	ks_printk_clear();
	KS_CHECK_EQ(fxIoctl(&f.a, _IOW('*', 11, int), NULL), 4);
	KS_CHECK_EQ(fxIoctl(&f.a, _IOW('*', 3, int), NULL), 4);
	KS_CHECK_EQ(fxIoctl(&f.a, _IOR('*', 12, int), &v), 4);
	KS_CHECK_EQ(fxIoctl(&f.a, _IO('*', 16), NULL), 4);
	KS_CHECK_EQ(ks_printk_count_matching("<3>zovIOCTL: ioctl command not found"), 4);

	/* Every command counts, the unknown ones too: 9 so far, then the start. */
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 8192, 10), 0);
	ks_printk_clear();
	fxClose(&f.a);
	KS_CHECK(fxLogged("<6>printStats: commands processed: 10"));
	tearDown(&f);
}

/* Each record is copied in whole or the command answers 6; answers are copied out to len at most. */
KS_TEST(records_in_and_out)
{
	static const unsigned int withRecord[] = {
		doGetBlockSize, doStartBackup, doSnapShot, doGetState, doGetAutoMapState,
		doLoadBlockMap, doGetAutoMap, doGetDirtyBlock, doReadBlocks,
	};
	struct disp_fx f;
	unsigned char *rec = vmalloc(4096);
	GetBlockSize gbs;
	BlockSize bs;
	State st;
	GetState gs;
	LoadBlockMap lbm;
	unsigned int i;

	setUp(&f);
	/* A record whose last byte cannot be read. */
	memset(rec, 0, 4096);
	for (i = 0; i < ARRAY_SIZE(withRecord); i++) {
		unsigned int size = _IOC_SIZE(withRecord[i]);

		ks_user_fault_add((unsigned long)rec + size - 1, 1);
		if (fxIoctl(&f.a, withRecord[i], rec) != 6)
			kst_fail(__FILE__, __LINE__, "command %08x: not 6", withRecord[i]);
		ks_user_fault_clear();
	}
	/* The UserBlockMap behind doLoadBlockMap cannot be read. */
	memset(&lbm, 0, sizeof(lbm));
	lbm.bm = (UserBlockMap *)rec;
	ks_user_fault_add((unsigned long)rec, 16);
	KS_CHECK_EQ(fxIoctl(&f.a, doLoadBlockMap, &lbm), 6);
	ks_user_fault_clear();

	/* doGetBlockSize: a mounted device, len short and whole, one that is not mounted. */
	memset(&bs, 0x77, sizeof(bs));
	gbs.major = 8;
	gbs.minor = 1;
	gbs.bs = &bs;
	gbs.len = 16;
	gbs.pad = 0;
	KS_CHECK_EQ(fxIoctl(&f.a, doGetBlockSize, &gbs), 0);
	KS_CHECK_EQ(bs.major, 8);
	KS_CHECK_EQ(bs.minor, 1);
	KS_CHECK_EQ(bs.blockSize, 1024);
	KS_CHECK_EQ(bs.partitionSizeKB, 4096);
	memset(&bs, 0x77, sizeof(bs));
	gbs.len = 12;
	KS_CHECK_EQ(fxIoctl(&f.a, doGetBlockSize, &gbs), 0);
	KS_CHECK_EQ(bs.blockSize, 1024);
	KS_CHECK_EQ(bs.partitionSizeKB, 0x77777777);
	gbs.minor = 2;
	KS_CHECK_EQ(fxIoctl(&f.a, doGetBlockSize, &gbs), 8);
	KS_CHECK(fxLogged("<3>getDiskInfo: device major=8 minor=2 not found, getting super block failed"));
	gbs.minor = 1;
	ks_user_fault_add((unsigned long)&bs, 1);
	KS_CHECK_EQ(fxIoctl(&f.a, doGetBlockSize, &gbs), 7);
	ks_user_fault_clear();

	/* doGetState with len 8: major and minor only; the rest stays. */
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 8192, 10), 0);
	memset(&st, 0x77, sizeof(st));
	gs.s = &st;
	gs.len = 8;
	gs.pad = 0;
	KS_CHECK_EQ(fxIoctl(&f.a, doGetState, &gs), 0);
	KS_CHECK_EQ(st.major, 8);
	KS_CHECK_EQ(st.minor, 1);
	KS_CHECK_EQ(st.state, 0x77777777);
	gs.len = 100;
	KS_CHECK_EQ(fxIoctl(&f.a, doGetState, &gs), 0);
	KS_CHECK_EQ(st.state, QU_STATE_STARTED);
	KS_CHECK_EQ(st.blockSize, 1024);
	KS_CHECK_EQ(st.mmapSize, 64 * 4096);

	/* doSnapShot reads len bytes of the key and no more. */
	ks_user_fault_add((unsigned long)rec + 10, 46);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, rec, 56), 6);
	KS_CHECK(fxLogged("<3>ioctlSnapShot: copy from user space failed"));
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, rec, 10), 0);
	ks_user_fault_clear();
	KS_CHECK_EQ(fxCmdState(&f.a, &st), 0);
	KS_CHECK_EQ(st.state, QU_STATE_SNAPSHOT);
	vfree(rec);
	tearDown(&f);
}

/* doUnload destroys every change map; the next snapshot makes a new one with a new key. */
KS_TEST(unload_command_drops_change_maps)
{
	struct disp_fx f;
	AutoMapState ams, again;

	setUp(&f);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 4096, 10), 0);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, NULL, 56), 0);
	fxClose(&f.a);
	KS_REQUIRE(fxOpen(&f.a) >= 0);
	KS_CHECK_EQ(fxCmdStart(&f.a, f.d.dev[1], 4096, 10), 0);
	KS_CHECK_EQ(fxCmdAutoMapState(&f.a, &ams), 0);
	KS_CHECK_EQ(ams.state, 1);
	KS_CHECK_EQ(fxIoctl(&f.a, doUnload, NULL), 0);
	KS_CHECK_EQ(fxCmdAutoMapState(&f.a, &again), 0);
	KS_CHECK_EQ(again.state, 0);
	KS_CHECK_EQ(again.mapLen, 0);
	KS_CHECK_EQ(fxCmdSnapShot(&f.a, ams.amsKey.key, 56), 0);
	KS_CHECK_EQ(fxCmdAutoMapState(&f.a, &again), 0);
	KS_CHECK_EQ(again.state, 1);
	KS_CHECK(memcmp(again.amsKey.key, ams.amsKey.key, 56) != 0);
	tearDown(&f);
}
