/*
 * Character devices and the mini VFS: open and release with file
 * references (also across a fork), the classic ioctl, mmap and the page
 * supply (nopage before 2.6.26, fault from 2.6.26), vm close at unmap,
 * user memory that faults where a test says, and the return to user space
 * with nothing held.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/rwsem.h>
#include <asm/uaccess.h>
#include "tests/kstest.h"

#include "tests/pagesupply.h"

#define TEST_MAJOR 240
#define MAX_PAGES 4

#define CMD_COPY_IN 1	/* copy 16 bytes in; answers the bytes not copied */
#define CMD_PUT 2	/* put_user of 0x1234 */
#define CMD_FILL 3	/* fills the mapped pages with arg */
#define CMD_COPY_OUT 4	/* 16 bytes out; answers the bytes not copied */
#define CMD_LOCK 5	/* returns holding a spinlock */
#define CMD_UNLOCK 6
#define CMD_ORDERED 7	/* holds order_sem while reading 16 bytes at arg */

struct session {
	struct page *pages[MAX_PAGES];
	int npages;
	struct vm_area_struct *vma;
};

static int opens, releases, vm_opens, vm_closes, faults;
static int supply_pages;		/* pages the next mmap gets (0: the mapping's length) */
static unsigned long last_vm_flags;
static struct vm_area_struct *last_fault_vma;
static unsigned char copied_in[16];
static spinlock_t ioctl_lock = SPIN_LOCK_UNLOCKED;
static DECLARE_RWSEM(order_sem);

static struct page *supply(struct vm_area_struct *vma, unsigned long address)
{
	struct session *s = vma->vm_file->private_data;
	unsigned long idx = (address - vma->vm_start) >> PAGE_SHIFT;

	faults++;
	last_fault_vma = vma;
	if (idx >= (unsigned long)s->npages)
		return 0;
	get_page(s->pages[idx]);
	return s->pages[idx];
}

KS_PAGE_SUPPLY(t, supply)

static void free_pages_of(struct session *s)
{
	int i;

	for (i = 0; i < s->npages; i++)
		__free_page(s->pages[i]);
	s->npages = 0;
}

static void t_vm_open(struct vm_area_struct *vma)
{
	vm_opens++;
}

static void t_vm_close(struct vm_area_struct *vma)
{
	struct session *s = vma->vm_file->private_data;

	vm_closes++;
	if (s->vma == vma) {
		free_pages_of(s);
		s->vma = 0;
	}
}

static struct vm_operations_struct t_vm_ops = {
	.open = t_vm_open,
	.close = t_vm_close,
	KS_PAGE_SUPPLY_OP(t),
};

static int t_open(struct inode *inode, struct file *f)
{
	struct session *s = kmalloc(sizeof(*s), GFP_KERNEL);

	if (!s)
		return -ENOMEM;
	memset(s, 0, sizeof(*s));
	f->private_data = s;
	opens++;
	return 0;
}

static int t_release(struct inode *inode, struct file *f)
{
	struct session *s = f->private_data;

	free_pages_of(s);
	kfree(s);
	releases++;
	return 0;
}

static int t_mmap(struct file *f, struct vm_area_struct *vma)
{
	struct session *s = f->private_data;
	int i, n = (int)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);

	last_vm_flags = vma->vm_flags;
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) || n > MAX_PAGES || s->vma)
		return -EINVAL;
	if (supply_pages)
		n = supply_pages;
	for (i = 0; i < n; i++) {
		s->pages[i] = alloc_page(GFP_KERNEL);
		if (!s->pages[i]) {
			s->npages = i;
			free_pages_of(s);
			return -ENOMEM;
		}
		/* Zeroed by hand: 2.6.8 has no __GFP_ZERO. */
		memset(page_address(s->pages[i]), 0, PAGE_SIZE);
	}
	s->npages = n;
	s->vma = vma;
	vma->vm_ops = &t_vm_ops;
	return 0;
}

static int t_ioctl(struct inode *inode, struct file *f, unsigned int cmd, unsigned long arg)
{
	struct session *s = f->private_data;
	int i, left;

	switch (cmd) {
	case CMD_COPY_IN:
		memset(copied_in, 0xaa, sizeof(copied_in));
		return (int)copy_from_user(copied_in, (void __user *)arg, sizeof(copied_in));
	case CMD_PUT:
		return put_user(0x1234U, (u32 __user *)arg);
	case CMD_FILL:
		for (i = 0; i < s->npages; i++)
			memset(page_address(s->pages[i]), (int)arg + i, PAGE_SIZE);
		return 0;
	case CMD_COPY_OUT:
		return (int)copy_to_user((void __user *)arg, "sixteen bytes!!", 16);
	case CMD_LOCK:
		spin_lock(&ioctl_lock);
		return 0;
	case CMD_UNLOCK:
		spin_unlock(&ioctl_lock);
		return 0;
	case CMD_ORDERED:
		down_write(&order_sem);
		left = (int)copy_from_user(copied_in, (void __user *)arg, sizeof(copied_in));
		up_write(&order_sem);
		return left;
	}
	return -ENOTTY;
}

static int t_mmap_ordered(struct file *f, struct vm_area_struct *vma)
{
	int err;

	down_write(&order_sem);
	err = t_mmap(f, vma);
	up_write(&order_sem);
	return err;
}

static struct file_operations t_fops = {
	.owner = THIS_MODULE,
	.ioctl = t_ioctl,
	.mmap = t_mmap,
	.open = t_open,
	.release = t_release,
};

static int __init t_init(void)
{
	return register_chrdev(TEST_MAJOR, "standin", &t_fops);
}

static void __exit t_exit(void)
{
	unregister_chrdev(TEST_MAJOR, "standin");
}

module_init(t_init);
module_exit(t_exit);

static void reset_counts(void)
{
	opens = releases = vm_opens = vm_closes = faults = 0;
	supply_pages = 0;
	last_fault_vma = 0;
}

/* Loads the module and opens its device in a new process: the descriptor. */
static int open_device(struct ks_proc **p)
{
	reset_counts();
	if (ks_module_load() != 0)
		return -1;
	*p = ks_proc_new();
	return ks_open(*p, TEST_MAJOR, 0, KS_O_RDWR);
}

static void close_device(struct ks_proc *p)
{
	ks_proc_exit(p);
	KS_CHECK_EQ(ks_module_unload(), 0);
}

KS_TEST(release_on_last_close_also_across_a_fork)
{
	struct ks_proc *p, *child;
	int fd;

	reset_counts();
	p = ks_proc_new();
	KS_CHECK_EQ(ks_open(p, TEST_MAJOR, 0, KS_O_RDWR), -ENXIO);
	KS_REQUIRE(ks_module_load() == 0);
	fd = ks_open(p, TEST_MAJOR, 0, KS_O_RDWR);
	KS_REQUIRE(fd >= 0);
	KS_CHECK_EQ(opens, 1);
	KS_CHECK_EQ(ks_module_refs(), 1);
	KS_CHECK_EQ(ks_module_unload(), -EBUSY);

	child = ks_proc_fork(p);
	KS_CHECK_EQ(ks_close(p, fd), 0);
	KS_CHECK_EQ(releases, 0);
	KS_CHECK_EQ(ks_ioctl(child, fd, CMD_FILL, 0), 0);	/* still open in the child */
	ks_proc_exit(child);
	KS_CHECK_EQ(releases, 1);
	KS_CHECK_EQ(ks_module_refs(), 0);
	KS_CHECK_EQ(ks_close(p, fd), -EBADF);

	/* While the module goes away, opening fails. */
	ks_module_set_going(1);
	KS_CHECK_EQ(ks_open(p, TEST_MAJOR, 0, KS_O_RDWR), -ENXIO);
	ks_module_set_going(0);
	ks_proc_exit(p);
	KS_CHECK_EQ(ks_module_unload(), 0);
}

KS_TEST(a_mapping_reads_the_pages_the_driver_filled)
{
	struct ks_mem_counts before, after;
	unsigned char buf[3 * 4096];
	unsigned long addr;
	struct ks_proc *p;
	int fd, i;

	fd = open_device(&p);
	KS_REQUIRE(fd >= 0);
	ks_mem_counts(&before);
	supply_pages = 2;	/* the third page of the mapping has none */
	KS_REQUIRE(ks_mmap(p, fd, 3 * 4096, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr) == 0);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_FILL, 0x40), 0);
	KS_CHECK_EQ(ks_user_read(p, addr, buf, 2 * 4096), 0);
	for (i = 0; i < 2 * 4096; i++)
		if (buf[i] != 0x40 + i / 4096)
			break;
	KS_CHECK_EQ(i, 2 * 4096);
	KS_CHECK_EQ(faults, 2);
	/* Mapped pages stay mapped: no second fault, the driver's writes show. */
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_FILL, 0x50), 0);
	KS_CHECK_EQ(ks_user_read(p, addr + 100, buf, 10), 0);
	KS_CHECK_EQ(buf[0], 0x50);
	KS_CHECK_EQ(faults, 2);
	KS_CHECK_EQ(ks_user_read(p, addr + 2 * 4096, buf, 1), KS_SIGBUS);
	KS_CHECK_EQ(ks_user_read(p, addr + 3 * 4096, buf, 1), KS_SIGSEGV);

	KS_CHECK_EQ(ks_munmap(p, addr, 4096), -EINVAL);		/* a part is not modelled */
	KS_CHECK_EQ(ks_munmap(p, addr, 3 * 4096), 0);
	KS_CHECK_EQ(vm_closes, 1);
	ks_mem_counts(&after);
	KS_CHECK_EQ(after.pages, before.pages);
	close_device(p);
	KS_CHECK_EQ(releases, 1);
}

KS_TEST(a_forked_mapping_faults_through_its_own_vma_and_closes_once)
{
	struct ks_mem_counts before, after;
	struct vm_area_struct *parent_vma;
	unsigned char byte = 0;
	unsigned long addr;
	struct ks_proc *p, *child;
	int fd;

	fd = open_device(&p);
	KS_REQUIRE(fd >= 0);
	ks_mem_counts(&before);
	KS_REQUIRE(ks_mmap(p, fd, 2 * 4096, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr) == 0);
	ks_ioctl(p, fd, CMD_FILL, 0x11);
	KS_CHECK_EQ(ks_user_read(p, addr, &byte, 1), 0);
	parent_vma = last_fault_vma;

	child = ks_proc_fork(p);
	KS_CHECK_EQ(vm_opens, 1);
	/* The child's page is supplied anew, for the child's own vma. */
	KS_CHECK_EQ(ks_user_read(child, addr + 4096, &byte, 1), 0);
	KS_CHECK_EQ(byte, 0x12);
	KS_CHECK(last_fault_vma != parent_vma);
	KS_CHECK_EQ(faults, 2);

	/* The parent's unmap frees the driver's pages; the child's mapped page lives on. */
	KS_CHECK_EQ(ks_munmap(p, addr, 2 * 4096), 0);
	KS_CHECK_EQ(vm_closes, 1);
	byte = 0;
	KS_CHECK_EQ(ks_user_read(child, addr + 4096, &byte, 1), 0);
	KS_CHECK_EQ(byte, 0x12);
	ks_proc_exit(child);
	KS_CHECK_EQ(vm_closes, 2);
	KS_CHECK_EQ(releases, 0);	/* the parent still has the file open */
	ks_mem_counts(&after);
	KS_CHECK_EQ(after.pages, before.pages);
	close_device(p);
	KS_CHECK_EQ(releases, 1);
}

KS_TEST(mmap_requests_reach_the_driver_with_the_kernels_vm_flags)
{
	struct row {
		int open_flags, prot, flags, result;
		unsigned long flags_seen;
	} rows[] = {
		{ KS_O_RDWR, KS_PROT_READ, KS_MAP_PRIVATE, 0, VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC },
		{ KS_O_RDWR, KS_PROT_READ | KS_PROT_WRITE, KS_MAP_PRIVATE, -EINVAL,
		  VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC },
		{ KS_O_RDWR, KS_PROT_READ, KS_MAP_SHARED, -EINVAL,
		  VM_READ | VM_SHARED | VM_MAYSHARE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC },
		{ KS_O_RDONLY, KS_PROT_READ, KS_MAP_SHARED, 0, VM_READ | VM_MAYSHARE | VM_MAYREAD | VM_MAYEXEC },
		{ KS_O_RDONLY, KS_PROT_READ | KS_PROT_WRITE, KS_MAP_SHARED, -EACCES, 0 },
		{ KS_O_WRONLY, KS_PROT_READ, KS_MAP_PRIVATE, -EACCES, 0 },
	};
	unsigned long addr;
	struct ks_proc *p;
	unsigned int i;

	reset_counts();
	KS_REQUIRE(ks_module_load() == 0);
	p = ks_proc_new();
	for (i = 0; i < ARRAY_SIZE(rows); i++) {
		int fd = ks_open(p, TEST_MAJOR, 0, rows[i].open_flags);
		int r;

		last_vm_flags = 0;
		r = ks_mmap(p, fd, 4096, rows[i].prot, rows[i].flags, 0, &addr);
		KS_CHECK_EQ(r, rows[i].result);
		KS_CHECK_EQ(last_vm_flags, rows[i].flags_seen);
		if (r == 0)
			ks_munmap(p, addr, 4096);
		ks_close(p, fd);
	}
	ks_proc_exit(p);
	KS_CHECK_EQ(ks_module_unload(), 0);
}

KS_TEST(user_memory_faults_where_the_test_says)
{
	static unsigned char user[32];
	static u32 word;
	unsigned char probe[16];
	unsigned long addr;
	struct ks_proc *p;
	int fd, i;

	fd = open_device(&p);
	KS_REQUIRE(fd >= 0);
	for (i = 0; i < 32; i++)
		user[i] = (unsigned char)i;

	/* A copy in stops at the fault and zero-fills the rest. */
	ks_user_fault_add((unsigned long)user + 8, 8);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_COPY_IN, (unsigned long)user), 8);
	KS_CHECK(copied_in[7] == 7 && copied_in[8] == 0 && copied_in[15] == 0);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_COPY_IN, (unsigned long)user + 16), 0);
	KS_CHECK_EQ(copied_in[0], 16);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_COPY_IN, 16), 16);	/* the first page */

	ks_user_fault_add((unsigned long)&word, sizeof(word));
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_PUT, (unsigned long)&word), -EFAULT);
	KS_CHECK_EQ(word, 0);
	ks_user_fault_clear();
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_PUT, (unsigned long)&word), 0);
	KS_CHECK_EQ(word, 0x1234);

	/* A read-only mapping can be read through its pages, not written. */
	KS_REQUIRE(ks_mmap(p, fd, 4096, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr) == 0);
	ks_ioctl(p, fd, CMD_FILL, 0x77);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_COPY_IN, addr), 0);
	KS_CHECK_EQ(copied_in[3], 0x77);
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_COPY_OUT, addr), 16);
	KS_CHECK_EQ(ks_user_read(p, addr, probe, sizeof(probe)), 0);
	KS_CHECK_EQ(probe[0], 0x77);
	close_device(p);
}

KS_TEST(returning_to_user_space_with_a_lock_held_fails)
{
	struct ks_proc *p;
	int fd;

	fd = open_device(&p);
	KS_REQUIRE(fd >= 0);
	kst_expect_failures();
	ks_ioctl(p, fd, CMD_LOCK, 0);
	KS_CHECK(strstr(kst_last_recorded(), "returning to user space from ioctl with locks held: spinlock") != 0);
	ks_ioctl(p, fd, CMD_UNLOCK, 0);
	close_device(p);
}

KS_TEST(mmap_sem_orders_against_the_drivers_locks)
{
	unsigned long addr;
	struct ks_proc *p;
	int fd;

	t_fops.mmap = t_mmap_ordered;		/* mmap_sem, then order_sem */
	fd = open_device(&p);
	KS_REQUIRE(fd >= 0);
	kst_expect_failures();
	KS_REQUIRE(ks_mmap(p, fd, 4096, KS_PROT_READ, KS_MAP_PRIVATE, 0, &addr) == 0);
	KS_CHECK_EQ(kst_recorded_failures(), 0);
	/* order_sem, then a fault in the mapping takes mmap_sem: a cycle. */
	KS_CHECK_EQ(ks_ioctl(p, fd, CMD_ORDERED, addr), 0);
	KS_CHECK_EQ(kst_recorded_failures(), 1);
	KS_CHECK(strstr(kst_last_recorded(), "possible circular locking: &p->mm.mmap_sem") != 0);
	KS_CHECK(strstr(kst_last_recorded(), "while holding order_sem") != 0);
	ks_set_failure_hook(0);
	close_device(p);
	t_fops.mmap = t_mmap;
}

static int capable_now(void *unused)
{
	return capable(CAP_SYS_ADMIN);
}

static unsigned char run_buf[16];

static int copy_to_caller(void *user)
{
	static const unsigned char data[4] = { 1, 2, 3, 4 };

	return (int)copy_to_user((void __user *)user, data, sizeof(data));
}

static int hold_lock(void *unused)
{
	spin_lock(&ioctl_lock);
	return 0;
}

/* A process runs as root until the test drops its capabilities; a fork inherits that. */
KS_TEST(capabilities_of_a_process)
{
	struct ks_proc *p = ks_proc_new(), *child;

	KS_CHECK_EQ(capable(CAP_SYS_ADMIN), 1);	/* no process: a kernel task */
	KS_CHECK_EQ(ks_proc_run(p, capable_now, 0), 1);
	ks_proc_set_capable(p, 0);
	KS_CHECK_EQ(ks_proc_run(p, capable_now, 0), 0);
	child = ks_proc_fork(p);
	KS_CHECK_EQ(ks_proc_run(child, capable_now, 0), 0);
	ks_proc_set_capable(child, 1);
	KS_CHECK_EQ(ks_proc_run(child, capable_now, 0), 1);
	KS_CHECK_EQ(ks_proc_run(p, capable_now, 0), 0);
	ks_proc_exit(child);
	ks_proc_exit(p);
}

/* Kernel code run as a process reaches its memory, and returns to user space with nothing held. */
KS_TEST(kernel_code_run_as_a_process)
{
	struct ks_proc *p = ks_proc_new();

	memset(run_buf, 0, sizeof(run_buf));
	KS_CHECK_EQ(ks_proc_run(p, copy_to_caller, run_buf), 0);
	KS_CHECK_EQ(run_buf[3], 4);
	ks_user_fault_add((unsigned long)run_buf + 2, 1);
	KS_CHECK_EQ(ks_proc_run(p, copy_to_caller, run_buf), 2);
	ks_user_fault_clear();
	kst_expect_failures();
	ks_proc_run(p, hold_lock, 0);
	KS_CHECK(strstr(kst_last_recorded(), "returning to user space from ks_proc_run with locks held") != 0);
	spin_unlock(&ioctl_lock);
	ks_set_failure_hook(0);
	ks_proc_exit(p);
}
