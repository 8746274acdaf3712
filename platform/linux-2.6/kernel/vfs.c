/*
 * Character devices, processes with their open files and mappings, page
 * faults, and user memory.
 *
 * A file is released when its last reference goes: a close, the exit of
 * the last process that shares it after a fork, or the unmapping of the
 * last mapping made from it.  A mapping's page table keeps a reference on
 * every page the page supply handed out, given back at unmap before the
 * mapping's close runs, as the kernel does; a fork copies the mappings
 * (open runs for each copy) but not their pages, so the child's accesses
 * go to the page supply with the child's own vm_area_struct.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/smp_lock.h>
#include <asm/uaccess.h>
#include "internal.h"

/* Majors run 0..255; the registry has 256 slots. Major 0 is a request for a free major in
   register_chrdev and is never handed out. */
#define MAX_MAJOR 255
/* Size of each process's descriptor table; ks_open returns -EMFILE once all 64 slots are taken. */
#define MAX_FILES 64
/* ks_user_fault_add silently ignores ranges added past this count. */
#define MAX_FAULT_RANGES 16

/* ---- the character device registry ---------------------------------------------------- */

struct chrdev {
	/* Compared by strcmp in unregister, so a major can only be unregistered with the name it was
	   registered under. */
	const char *name;
	/* A non-null fops is what marks a slot as taken; name is only meaningful while fops is set. */
	const struct file_operations *fops;
};

/* Guards every read and write of chrdevs, including the lookup in ks_file_open. */
static ks_raw_lock chrdev_lock = KS_RAW_LOCK_INIT;
static struct chrdev chrdevs[MAX_MAJOR + 1];

/* Returns 0 for an explicit major, the chosen major for major 0, -EINVAL above 255 and -EBUSY when
   the slot or every slot is taken. Example: with 255 and 254 registered, major 0 returns 253. */
int register_chrdev(unsigned int major, const char *name, KS_FOPS_CONST struct file_operations *fops)
{
	int ret = 0;

	might_sleep();
	if (major > MAX_MAJOR)
		return -EINVAL;
	ks_raw_lock_take(&chrdev_lock);
	if (!major) {
		/* The search runs downward and stops at 0 when every slot from 255 to 1 is taken, which
		   gives -EBUSY. */
		for (major = MAX_MAJOR; major > 0 && chrdevs[major].fops; major--)
			;
		ret = major ? (int)major : -EBUSY;
	} else if (chrdevs[major].fops) {
		ret = -EBUSY;
	}
	/* ret >= 0 covers both success cases: 0 for an explicit major, and the positive major found by
	   the search. */
	if (ret >= 0) {
		chrdevs[major].name = name;
		chrdevs[major].fops = fops;
	}
	ks_raw_lock_give(&chrdev_lock);
	return ret;
}

/* Returns -EINVAL and leaves the slot alone if the major is out of range, unregistered, or
   registered under another name. */
static int unregister(unsigned int major, const char *name)
{
	int ret = -EINVAL;

	ks_raw_lock_take(&chrdev_lock);
	if (major <= MAX_MAJOR && chrdevs[major].fops && strcmp(chrdevs[major].name, name) == 0) {
		chrdevs[major].fops = 0;
		chrdevs[major].name = 0;
		ret = 0;
	}
	ks_raw_lock_give(&chrdev_lock);
	return ret;
}

#if KS_SINCE(2, 6, 23)
/* This interface returns nothing, so a failed unregister is reported through ks_fail instead of to
   the caller. */
void unregister_chrdev(unsigned int major, const char *name)
{
	if (unregister(major, name))
		ks_fail(0, 0, "unregister_chrdev of %u (%s), which is not registered so", major, name);
}
#else
int unregister_chrdev(unsigned int major, const char *name)
{
	return unregister(major, name);
}
#endif

/* Logs each slot still registered and returns how many there are. */
static int report_chrdevs(void)
{
	unsigned int major;
	int n = 0;

	ks_raw_lock_take(&chrdev_lock);
	for (major = 0; major <= MAX_MAJOR; major++)
		if (chrdevs[major].fops) {
			ks_report("leak: character device major %u (%s) still registered\n", major, chrdevs[major].name);
			n++;
		}
	ks_raw_lock_give(&chrdev_lock);
	return n;
}

static struct ks_leak_reporter chrdev_reporter = { "character devices", report_chrdevs, 0 };

/* ---- processes and files ------------------------------------------------------------- */

struct ks_proc {
	/* mm.ks_proc points back to this struct, so capable() and vma_free can find the process from
	   an mm alone. */
	struct mm_struct mm;
	/* Indexed by descriptor; a null entry is a free slot, and ks_open picks the lowest one. */
	struct file *files[MAX_FILES];
	int no_capabilities;		/* an unprivileged process */
	int remote_pid;			/* a process of the host whose memory this is, or 0 */
};

/* Guards live_files, which counts files whose open succeeded and whose last reference has not yet
   been dropped. */
static ks_raw_lock files_lock = KS_RAW_LOCK_INIT;
static int live_files;

struct ks_proc *ks_proc_new(void)
{
	struct ks_proc *p = ksh_alloc(sizeof(*p));

	/* mm_users starts at 1 for the process itself. */
	init_rwsem(&p->mm.mmap_sem);
	atomic_set(&p->mm.mm_users, 1);
	p->mm.ks_proc = p;
	return p;
}

/* A nonzero remote_pid makes ks_file_mmap require caller-chosen addresses and sends user copies
   through ksh_remote_copy. */
struct ks_proc *ks_proc_remote(int pid)
{
	struct ks_proc *p = ks_proc_new();

	p->remote_pid = pid;
	return p;
}

void ks_proc_set_capable(struct ks_proc *p, int capable)
{
	p->no_capabilities = !capable;
}

/* Kernel threads and tasks outside a process hold every capability. */
int capable(int cap)
{
	/* cap is ignored. The answer depends only on the process flag, and a task with no mm counts as
	   fully capable. */
	struct mm_struct *mm = current->mm;
	struct ks_proc *p = mm ? mm->ks_proc : 0;

	(void)cap;
	return !p || !p->no_capabilities;
}

/* Runs the caller as the process: current->mm is its address space. */
static struct mm_struct *enter_proc(struct ks_proc *p)
{
	/* Swaps in the process's mm so user copies made by driver code reach this process. The
	   returned old mm must be handed to leave_proc. */
	struct task_struct *t = current;
	struct mm_struct *old = t->mm;

	t->mm = &p->mm;
	return old;
}

/* The user-return check runs before the old mm is restored, while the task still looks like the
   process; what names the operation in any report. */
static void leave_proc(struct mm_struct *old, const char *what)
{
	struct task_struct *t = current;

	ks_check_user_return(t, what);
	t->mm = old;
}

int ks_proc_run(struct ks_proc *p, int (*fn)(void *), void *arg)
{
	struct mm_struct *old = enter_proc(p);
	int ret = fn(arg);

	leave_proc(old, "ks_proc_run");
	return ret;
}

void ks_get_file(struct file *f)
{
	atomic_inc(&f->f_count);
}

/* On the last reference, release runs before module_put so the owning module is still held while
   its code runs. Only then is the file counted out and freed. */
void fput(struct file *f)
{
	if (!atomic_dec_and_test(&f->f_count))
		return;
	if (f->f_op->release)
		f->f_op->release(f->f_dentry->d_inode, f);
	module_put(f->f_op->owner);
	ks_raw_lock_take(&files_lock);
	live_files--;
	ks_raw_lock_give(&files_lock);
	ksh_free(f);
}

/* Looks up the fops under the lock, takes a module reference, and builds a file with an embedded
   dentry and a char-device inode (mode 0600, rdev from major and minor). If open fails, the module
   reference is dropped and the file is freed without release or counting. */
int ks_file_open(struct ks_proc *p, unsigned int major, unsigned int minor, int flags, struct file **out)
{
	const struct file_operations *fops = 0;
	struct mm_struct *old;
	struct file *f;
	int err = 0;

	*out = 0;
	ks_raw_lock_take(&chrdev_lock);
	/* A major above 255 gives -ENXIO, the same as an unregistered one. */
	if (major <= MAX_MAJOR)
		fops = chrdevs[major].fops;
	ks_raw_lock_give(&chrdev_lock);
	if (!fops)
		return -ENXIO;
	if (!try_module_get(fops->owner))
		return -ENXIO;
	f = ksh_alloc(sizeof(*f));
#if KS_SINCE(2, 6, 20)
	f->f_path.dentry = &f->ks_dentry;
#else
	f->f_dentry = &f->ks_dentry;
#endif
	f->ks_dentry.d_inode = &f->ks_inode;
	f->ks_inode.i_mode = S_IFCHR | 0600;
	f->ks_inode.i_rdev = MKDEV(major, minor);
	atomic_set(&f->ks_inode.i_count, 1);
	f->f_op = fops;
	f->f_flags = (unsigned int)flags;
	/* The low two bits choose the mode: read-only gives FMODE_READ, write-only gives FMODE_WRITE,
	   and any other value, such as read-write, gives both. */
	f->f_mode = (flags & 3) == KS_O_RDONLY ? FMODE_READ : (flags & 3) == KS_O_WRONLY ? FMODE_WRITE :
						    FMODE_READ | FMODE_WRITE;
	/* This starting count of 1 is the caller's reference, given back by ks_file_put or ks_close. */
	atomic_set(&f->f_count, 1);
	if (fops->open) {
		/* open runs as the process, so any user copy it makes reaches that process's memory. */
		old = enter_proc(p);
		err = fops->open(&f->ks_inode, f);
		leave_proc(old, "open");
	}
	if (err) {
		module_put(fops->owner);
		ksh_free(f);
		return err;
	}
	/* Counted only after a successful open, matching the decrement in fput. */
	ks_raw_lock_take(&files_lock);
	live_files++;
	ks_raw_lock_give(&files_lock);
	*out = f;
	return 0;
}

int ks_open(struct ks_proc *p, unsigned int major, unsigned int minor, int flags)
{
	struct file *f;
	int fd, err;

	/* Picks the lowest free descriptor. Example: with 0 and 1 in use, the new file gets 2. */
	for (fd = 0; fd < MAX_FILES && p->files[fd]; fd++)
		;
	if (fd == MAX_FILES)
		return -EMFILE;
	err = ks_file_open(p, major, minor, flags, &f);
	if (err)
		return err;
	/* Installed only after the open succeeded, so a failed open leaves the slot free. */
	p->files[fd] = f;
	return fd;
}

void ks_file_get(struct file *f)
{
	get_file(f);
}

void ks_file_put(struct ks_proc *p, struct file *f)
{
	/* The last reference may run release, which then sees this process as current->mm. */
	struct mm_struct *old = enter_proc(p);

	fput(f);
	leave_proc(old, "close");
}

static struct file *file_of(struct ks_proc *p, int fd)
{
	/* Negative or too-large descriptors yield null, which callers turn into -EBADF. */
	return fd >= 0 && fd < MAX_FILES ? p->files[fd] : 0;
}

int ks_close(struct ks_proc *p, int fd)
{
	struct file *f = file_of(p, fd);

	if (!f)
		return -EBADF;
	/* The slot is cleared before the put. The file itself survives if a fork's child or a mapping
	   still holds a reference. */
	p->files[fd] = 0;
	ks_file_put(p, f);
	return 0;
}

long ks_ioctl(struct ks_proc *p, int fd, unsigned int cmd, unsigned long arg)
{
	struct file *f = file_of(p, fd);

	if (!f)
		return -EBADF;
	return ks_file_ioctl(p, f, cmd, arg);
}

/* Prefers unlocked_ioctl where the interface has it. Otherwise ioctl runs under the big kernel
   lock, and with neither the result is -ENOTTY. Both run as the process. */
long ks_file_ioctl(struct ks_proc *p, struct file *f, unsigned int cmd, unsigned long arg)
{
	struct mm_struct *old;
	long ret = -ENOTTY;

	old = enter_proc(p);
#if KS_SINCE(2, 6, 11)
	if (f->f_op->unlocked_ioctl) {
		ret = f->f_op->unlocked_ioctl(f, cmd, arg);
		leave_proc(old, "ioctl");
		return ret;
	}
#endif
	if (f->f_op->ioctl) {
		lock_kernel();
		ret = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, arg);
		unlock_kernel();
	}
	leave_proc(old, "ioctl");
	return ret;
}

/* ---- mappings ------------------------------------------------------------------------------ */

/*
 * Addresses of mappings are reserved in the host, so that no real object
 * of the test ever lies there; a fork's copy shares its parent's
 * addresses, so a reservation goes when its last mapping does.
 */
struct reservation {
	unsigned long start;
	unsigned long len;
	/* One reference per mapping at these addresses in any process; ks_proc_fork adds one per
	   copied mapping. */
	int refs;
	struct reservation *next;
};

/* Guards the reservations list. Host addresses are released only after this lock is dropped. */
static ks_raw_lock reserve_lock = KS_RAW_LOCK_INIT;
static struct reservation *reservations;

static unsigned long reserve(unsigned long len)
{
	struct reservation *r = ksh_alloc(sizeof(*r));

	/* The host picks the addresses, so mappings made through ks_mmap never overlap one another. */
	r->start = ksh_reserve_addresses(len);
	r->len = len;
	r->refs = 1;
	ks_raw_lock_take(&reserve_lock);
	r->next = reservations;
	reservations = r;
	ks_raw_lock_give(&reserve_lock);
	return r->start;
}

/* Matches on exact start only; an address with no reservation, as for a remote process, changes
   nothing. */
static void reservation_ref(unsigned long start, int delta)
{
	struct reservation **pp, *r = 0;

	ks_raw_lock_take(&reserve_lock);
	for (pp = &reservations; *pp; pp = &(*pp)->next)
		if ((*pp)->start == start) {
			r = *pp;
			r->refs += delta;
			/* r stays set only when the count reached zero, so the release after unlocking runs
			   only for an unlinked reservation. */
			if (r->refs == 0)
				*pp = r->next;
			else
				r = 0;
			break;
		}
	ks_raw_lock_give(&reserve_lock);
	if (r) {
		ksh_release_addresses(r->start, r->len);
		ksh_free(r);
	}
}

static unsigned long vma_pages(struct vm_area_struct *vma)
{
	/* Example: with 4096-byte pages, a mapping from 0x10000 to 0x13000 has 3 pages. */
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

static void vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	/* Pushes at the head, so mm->mmap lists mappings newest first. */
	vma->vm_next = mm->mmap;
	mm->mmap = vma;
}

static void vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct **pp;

	/* A vma not on the list leaves it unchanged. */
	for (pp = &mm->mmap; *pp && *pp != vma; pp = &(*pp)->vm_next)
		;
	if (*pp)
		*pp = vma->vm_next;
}

static struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *v;

	if (!mm)
		return 0;
	/* The containing mapping uses half-open bounds: addr equal to vm_end is not inside. */
	for (v = mm->mmap; v; v = v->vm_next)
		if (addr >= v->vm_start && addr < v->vm_end)
			return v;
	return 0;
}

/* The mapping of p that holds addr, or that overlaps [addr, addr + len) when len. */
static struct vm_area_struct *find_overlap(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	struct vm_area_struct *v;

	/* Half-open overlap test. Example: a mapping [0x1000,0x3000) does not overlap addr 0x3000 with
	   len 0x1000. */
	for (v = mm->mmap; v; v = v->vm_next)
		if (addr < v->vm_end && v->vm_start < addr + len)
			return v;
	return 0;
}

/* Checks the arguments and file mode, builds the vma, and calls the driver's mmap as the process
   under mmap_sem for writing. On success *addr gets the start; on failure every reference and
   reservation taken here is given back. */
int ks_file_mmap(struct ks_proc *p, struct file *f, unsigned long at, size_t len, int prot, int flags,
		 unsigned long pgoff, unsigned long *addr)
{
	struct vm_area_struct *vma;
	struct mm_struct *old;
	unsigned long vm_flags = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	int err;

	if (!f->f_op->mmap)
		return -ENODEV;
	/* Rounds up to whole pages; with 4096-byte pages a len of 5000 becomes 8192. */
	len = PAGE_ALIGN(len);
	/* Exactly one of the two low flag bits, shared or private, must be set. */
	if (!len || (flags & 3) == 0 || (flags & 3) == 3)
		return -EINVAL;
	/* A process of the host says where the mapping lies; a test's gets reserved addresses. */
	if (p->remote_pid ? !at || (at & ~PAGE_MASK) || at + len < at : at != 0)
		return -EINVAL;
	if (prot & KS_PROT_READ)
		vm_flags |= VM_READ;
	if (prot & KS_PROT_WRITE)
		vm_flags |= VM_WRITE;
	/* A shared writable mapping needs a file opened for writing, and a private mapping needs one
	   opened for reading. */
	if (flags & KS_MAP_SHARED) {
		if ((prot & KS_PROT_WRITE) && !(f->f_mode & FMODE_WRITE))
			return -EACCES;
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		/* A shared mapping of a read-only file keeps VM_MAYSHARE but loses VM_SHARED and
		   VM_MAYWRITE. */
		if (!(f->f_mode & FMODE_WRITE))
			vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
	} else if (!(f->f_mode & FMODE_READ)) {
		return -EACCES;
	}
	vma = ksh_alloc(sizeof(*vma));
	vma->vm_start = at ? at : reserve(len);
	vma->vm_end = vma->vm_start + len;
	vma->vm_flags = vm_flags;
	vma->vm_pgoff = pgoff;
	vma->vm_mm = &p->mm;
	vma->vm_file = f;
	/* One page slot per page, filled by fault_in and emptied by vma_remove. */
	vma->ks_ptes = ksh_alloc((len >> PAGE_SHIFT) * sizeof(struct page *));
	/* The mapping's own file reference, dropped by vma_free or by the error path below. */
	get_file(f);
	old = enter_proc(p);
	down_write(&p->mm.mmap_sem);
	/* Overlap is checked only for caller-chosen addresses; freshly reserved addresses cannot
	   overlap. */
	err = at && find_overlap(&p->mm, at, len) ? -EINVAL : f->f_op->mmap(f, vma);
	if (!err)
		vma_link(&p->mm, vma);
	up_write(&p->mm.mmap_sem);
	if (err) {
		fput(f);
		leave_proc(old, "mmap");
		/* Only a reservation made by this call is given back; a caller-chosen range was never
		   reserved. */
		if (!at)
			reservation_ref(vma->vm_start, -1);
		ksh_free(vma->ks_ptes);
		ksh_free(vma);
		return err;
	}
	leave_proc(old, "mmap");
	*addr = vma->vm_start;
	return 0;
}

int ks_mmap(struct ks_proc *p, int fd, size_t len, int prot, int flags, unsigned long pgoff, unsigned long *addr)
{
	struct file *f = file_of(p, fd);

	if (!f)
		return -EBADF;
	/* Descriptor mappings always pass at as 0, so they are placed at reserved addresses. */
	return ks_file_mmap(p, f, 0, len, prot, flags, pgoff, addr);
}

/* With mmap_sem held for writing: gives back the pages, runs close, drops the file. */
static void vma_remove(struct vm_area_struct *vma)
{
	/* Slots never faulted in are null and skipped; each filled slot holds one page reference from
	   fault_in. */
	unsigned long i, n = vma_pages(vma);

	for (i = 0; i < n; i++)
		if (vma->ks_ptes[i])
			put_page(vma->ks_ptes[i]);
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
}

static void vma_free(struct vm_area_struct *vma)
{
	/* Runs without mmap_sem, since fput may run the file's release. */
	struct ks_proc *p = vma->vm_mm->ks_proc;

	if (vma->vm_file)
		fput(vma->vm_file);
	/* Remote mappings sit at caller-chosen addresses with no reservation to drop. */
	if (!p->remote_pid)
		reservation_ref(vma->vm_start, -1);
	ksh_free(vma->ks_ptes);
	ksh_free(vma);
}

int ks_munmap(struct ks_proc *p, unsigned long addr, size_t len)
{
	struct vm_area_struct *vma;
	struct mm_struct *old;

	/* Only a whole mapping can be removed: addr must be its start and the rounded len its size.
	   Example: an 8192-byte mapping at A accepts len 5000 but refuses A+4096. */
	vma = find_vma(&p->mm, addr);
	if (!vma || vma->vm_start != addr || vma->vm_end - vma->vm_start != PAGE_ALIGN(len))
		return -EINVAL;
	old = enter_proc(p);
	down_write(&p->mm.mmap_sem);
	vma_unlink(&p->mm, vma);
	vma_remove(vma);
	up_write(&p->mm.mmap_sem);
	/* Freed after up_write so the file release in fput does not run while the semaphore is held. */
	vma_free(vma);
	leave_proc(old, "munmap");
	return 0;
}

/* The child gets the capability flag, every open descriptor with an extra reference, and a copy of
   each mapping in the same order. Each copy shares the addresses and file but starts with empty
   page slots, and the mapping's open runs on it. */
struct ks_proc *ks_proc_fork(struct ks_proc *parent)
{
	struct ks_proc *child = ks_proc_new();
	/* Appending through tail keeps the child's list in the parent's order. */
	struct vm_area_struct *v, **tail = &child->mm.mmap;
	struct mm_struct *old;
	int fd;

	child->no_capabilities = parent->no_capabilities;
	for (fd = 0; fd < MAX_FILES; fd++)
		if (parent->files[fd]) {
			get_file(parent->files[fd]);
			child->files[fd] = parent->files[fd];
		}
	old = enter_proc(parent);
	down_write(&parent->mm.mmap_sem);
	for (v = parent->mm.mmap; v; v = v->vm_next) {
		struct vm_area_struct *copy = ksh_alloc(sizeof(*copy));

		*copy = *v;
		copy->vm_mm = &child->mm;
		copy->vm_next = 0;
		/* Parent and child share the address range, so its reservation lasts until the last of
		   their mappings goes. */
		reservation_ref(v->vm_start, 1);
		copy->ks_ptes = ksh_alloc(vma_pages(v) * sizeof(struct page *));
		if (copy->vm_file)
			get_file(copy->vm_file);
		if (copy->vm_ops && copy->vm_ops->open)
			copy->vm_ops->open(copy);
		*tail = copy;
		tail = &copy->vm_next;
	}
	up_write(&parent->mm.mmap_sem);
	leave_proc(old, "fork");
	return child;
}

/* Tears down mappings from the head, then closes every descriptor, then frees the process, all
   while running as it. */
void ks_proc_exit(struct ks_proc *p)
{
	struct mm_struct *old;
	int fd;

	old = enter_proc(p);
	down_write(&p->mm.mmap_sem);
	while (p->mm.mmap) {
		struct vm_area_struct *v = p->mm.mmap;

		vma_unlink(&p->mm, v);
		vma_remove(v);
		/* The semaphore is dropped around vma_free so file release runs without it, then retaken
		   before reading the next head. */
		up_write(&p->mm.mmap_sem);
		vma_free(v);
		down_write(&p->mm.mmap_sem);
	}
	up_write(&p->mm.mmap_sem);
	for (fd = 0; fd < MAX_FILES; fd++)
		if (p->files[fd]) {
			struct file *f = p->files[fd];

			p->files[fd] = 0;
			fput(f);
		}
	leave_proc(old, "exit");
	ksh_free(p);
}

/* ---- page faults ---------------------------------------------------------------------------- */

/* With mmap_sem held for reading: the page of idx, supplied now if needed; 0 or a signal. */
static int fault_in(struct vm_area_struct *vma, unsigned long idx)
{
	struct page *page = 0;
	unsigned long address = vma->vm_start + (idx << PAGE_SHIFT);

	/* A filled slot is reused, so the supply is asked at most once per page until unmap. */
	if (vma->ks_ptes[idx])
		return 0;
#if KS_SINCE(2, 6, 23)
	if (vma->vm_ops && vma->vm_ops->fault) {
		struct vm_fault vmf;
		int r;

		vmf.flags = 0;
		/* File offset in pages: with vm_pgoff 2, page 3 of the mapping asks for offset 5. */
		vmf.pgoff = idx + vma->vm_pgoff;
		vmf.virtual_address = (void __user *)address;
		vmf.page = 0;
		r = vma->vm_ops->fault(vma, &vmf);
		/* Out of memory becomes -ENOMEM; any other error becomes a bus error signal. */
		if (r & VM_FAULT_ERROR)
			return (r & VM_FAULT_OOM) ? -ENOMEM : KS_SIGBUS;
		/* A success answer without a page is reported and treated as a bus error. */
		if (!vmf.page) {
			ks_fail(0, 0, "fault handler answered success without a page");
			return KS_SIGBUS;
		}
		page = vmf.page;
	} else
#endif
#if KS_BEFORE(2, 6, 26)
	if (vma->vm_ops && vma->vm_ops->nopage) {
		int type = 0;

		page = vma->vm_ops->nopage(vma, address, &type);
		if (page == NOPAGE_SIGBUS)
			return KS_SIGBUS;
		if (page == NOPAGE_OOM)
			return -ENOMEM;
	} else
#endif
	{
		/* No page supply: the zero page of an anonymous mapping. */
		page = ks_alloc_page_internal(__FILE__, __LINE__);
	}
	/* The reference on the page is held here until vma_remove puts it. */
	vma->ks_ptes[idx] = page;
	return 0;
}

/* Copies between a mapping and buf as the process would; 0 or a signal. */
static int mapped_copy(struct mm_struct *mm, unsigned long addr, void *buf, size_t len, int write)
{
	/* Works one page-bounded piece at a time, taking mmap_sem for reading afresh for each piece,
	   so a failure leaves earlier pieces already copied. */
	while (len) {
		struct vm_area_struct *vma;
		unsigned long offset, idx;
		size_t piece;
		int err;

		down_read(&mm->mmap_sem);
		vma = find_vma(mm, addr);
		/* Writes need VM_WRITE and reads need VM_READ; an address with no mapping or without the
		   right permission becomes a segmentation fault. */
		if (!vma || !(vma->vm_flags & (write ? VM_WRITE : VM_READ))) {
			up_read(&mm->mmap_sem);
			return KS_SIGSEGV;
		}
		idx = (addr - vma->vm_start) >> PAGE_SHIFT;
		offset = addr & ~PAGE_MASK;
		/* Example with 4096-byte pages: at page offset 0xF00 with len 0x300, the pieces are 0x100
		   and then 0x200. */
		piece = PAGE_SIZE - offset < len ? PAGE_SIZE - offset : len;
		err = fault_in(vma, idx);
		if (!err) {
			char *data = (char *)page_address(vma->ks_ptes[idx]) + offset;

			if (write)
				memcpy(data, buf, piece);
			else
				memcpy(buf, data, piece);
		}
		up_read(&mm->mmap_sem);
		/* Returned only after the semaphore is released. */
		if (err)
			return err;
		addr += piece;
		buf = (char *)buf + piece;
		len -= piece;
	}
	return 0;
}

int ks_user_read(struct ks_proc *p, unsigned long addr, void *buf, size_t len)
{
	struct mm_struct *old = enter_proc(p);
	int err;

	err = mapped_copy(&p->mm, addr, buf, len, 0);
	leave_proc(old, "a read of user memory");
	return err;
}

/* Every page must lie in one readable mapping and addr must be page-aligned; otherwise each entry
   is null and a segmentation fault is returned. Each page returned carries an extra reference,
   released with ks_page_put. */
int ks_user_pages(struct ks_proc *p, unsigned long addr, size_t npages, struct page **pages)
{
	struct mm_struct *old = enter_proc(p);
	struct vm_area_struct *vma;
	unsigned long first, i;
	int ret = 0;

	down_read(&p->mm.mmap_sem);
	vma = find_vma(&p->mm, addr);
	if (!vma || !(vma->vm_flags & VM_READ) || (addr & ~PAGE_MASK) ||
	    npages > ((vma->vm_end - addr) >> PAGE_SHIFT)) {
		up_read(&p->mm.mmap_sem);
		leave_proc(old, "a look at user pages");
		for (i = 0; i < npages; i++)
			pages[i] = 0;
		return KS_SIGSEGV;
	}
	first = (addr - vma->vm_start) >> PAGE_SHIFT;
	for (i = 0; i < npages; i++) {
		int err = fault_in(vma, first + i);

		pages[i] = 0;
		/* A page that fails stays null; the rest are still filled, and the last error is returned. */
		if (err) {
			ret = err;
			continue;
		}
		pages[i] = vma->ks_ptes[first + i];
		get_page(pages[i]);
	}
	up_read(&p->mm.mmap_sem);
	leave_proc(old, "a look at user pages");
	return ret;
}

void *ks_page_address(struct page *page)
{
	return page_address(page);
}

void ks_page_put(struct page *page)
{
	put_page(page);
}

/* ---- user memory ------------------------------------------------------------------------------- */

struct fault_range {
	unsigned long start;
	unsigned long end;
};

/* Guards fault_ranges and nfault_ranges, which reachable reads for each page step. */
static ks_raw_lock fault_lock = KS_RAW_LOCK_INIT;
static struct fault_range fault_ranges[MAX_FAULT_RANGES];
static int nfault_ranges;

void ks_user_fault_add(unsigned long addr, size_t len)
{
	ks_raw_lock_take(&fault_lock);
	if (nfault_ranges < MAX_FAULT_RANGES) {
		fault_ranges[nfault_ranges].start = addr;
		/* The range is half-open, so end is one past the last byte. */
		fault_ranges[nfault_ranges].end = addr + len;
		nfault_ranges++;
	}
	ks_raw_lock_give(&fault_lock);
}

void ks_user_fault_clear(void)
{
	ks_raw_lock_take(&fault_lock);
	nfault_ranges = 0;
	ks_raw_lock_give(&fault_lock);
}

void ks_user_reset(void)
{
	ks_user_fault_clear();
}

/* Bytes from addr that can be reached directly (stops at a fault range or a mapping). */
static size_t reachable(struct mm_struct *mm, unsigned long addr, size_t len, int *mapped)
{
	/* Returns 0 for addresses in the first page or ranges that wrap. Otherwise it walks page by
	   page, checking fault ranges before mappings. */
	size_t ok = 0;
	int i;

	*mapped = 0;
	if (addr < PAGE_SIZE || addr + len < addr)
		return 0;
	while (ok < len) {
		unsigned long a = addr + ok;
		size_t step = PAGE_SIZE - (a & ~PAGE_MASK);

		if (step > len - ok)
			step = len - ok;
		ks_raw_lock_take(&fault_lock);
		for (i = 0; i < nfault_ranges; i++)
			if (a + step > fault_ranges[i].start && a < fault_ranges[i].end) {
				/* Example: at 0x10F00 with len 0x300 and a fault range from 0x11080, the first
				   page gives 0x100 and the second stops 0x80 in, so 0x180 is returned. */
				size_t before = fault_ranges[i].start > a ? fault_ranges[i].start - a : 0;

				ks_raw_lock_give(&fault_lock);
				return ok + before;
			}
		ks_raw_lock_give(&fault_lock);
		if (find_vma(mm, a)) {
			*mapped = 1;
			return ok;
		}
		ok += step;
	}
	return ok;
}

/* The memory of a process of the host: through the host, as its own access would go. */
static unsigned long remote_copy(struct ks_proc *p, void *kernel, unsigned long user, unsigned long n, int to_user)
{
	/* left starts at n, so a low or wrapping address copies nothing; on a read, the uncopied tail
	   is zeroed. */
	unsigned long left = n;

	if (user >= PAGE_SIZE && user + n >= user)
		left = ksh_remote_copy(p->remote_pid, kernel, user, n, to_user);
	if (left && !to_user)
		memset((char *)kernel + (n - left), 0, left);
	return left;
}

/* Returns the number of bytes not copied. With no mm the failure is reported and n is returned; a
   remote process goes through the host. Otherwise it alternates direct memcpy over reachable
   stretches with page-at-a-time copies through mappings. */
static unsigned long user_copy(void *kernel, unsigned long user, unsigned long n, int to_user,
			       const char *file, int line)
{
	struct task_struct *t = current;
	unsigned long done = 0;

	ks_might_sleep(to_user ? "copy_to_user" : "copy_from_user", file, line);
	if (!t->mm) {
		ks_fail(file, line, "%s in a task without user space (%s)", to_user ? "copy_to_user" : "copy_from_user",
			t->comm);
		return n;
	}
	if (((struct ks_proc *)t->mm->ks_proc)->remote_pid)
		return remote_copy(t->mm->ks_proc, kernel, user, n, to_user);
	while (done < n) {
		int mapped;
		size_t direct = reachable(t->mm, user + done, n - done, &mapped);

		if (direct) {
			if (to_user)
				memcpy((void *)(user + done), (char *)kernel + done, direct);
			else
				memcpy((char *)kernel + done, (void *)(user + done), direct);
			done += direct;
			continue;
		}
		/* Nothing reachable and no mapping means a fault range, the first page or a wrap, so the
		   copy stops there. */
		if (!mapped)
			break;
		{
			/* Through the mapping's pages, one page at a time. */
			unsigned long a = user + done;
			size_t piece = PAGE_SIZE - (a & ~PAGE_MASK);

			if (piece > n - done)
				piece = n - done;
			/* A signal from the mapping ends the copy, and the rest counts as not copied. */
			if (mapped_copy(t->mm, a, (char *)kernel + done, piece, to_user))
				break;
			done += piece;
		}
	}
	/* On a read, the uncopied tail of the kernel buffer is zeroed. Example: n 100 with done 60
	   zeroes 40 bytes and returns 40. */
	if (done < n && !to_user)
		memset((char *)kernel + done, 0, n - done);
	return n - done;
}

unsigned long ks_copy_from_user(void *to, const void __user *from, unsigned long n, const char *file, int line)
{
	return user_copy(to, (unsigned long)from, n, 0, file, line);
}

unsigned long ks_copy_to_user(void __user *to, const void *from, unsigned long n, const char *file, int line)
{
	return user_copy((void *)from, (unsigned long)to, n, 1, file, line);
}

static int report_files(void)
{
	int n;

	ks_raw_lock_take(&files_lock);
	n = live_files;
	ks_raw_lock_give(&files_lock);
	if (n)
		ks_report("leak: %d open file(s) never released\n", n);
	return n;
}

static struct ks_leak_reporter files_reporter = { "files", report_files, 0 };

/* As a constructor it runs before main, so both leak reporters are in place before any test
   starts. */
static void __attribute__((constructor)) vfs_setup(void)
{
	ks_register_leak_reporter(&chrdev_reporter);
	ks_register_leak_reporter(&files_reporter);
}
