/*
 * A tiny module in kernel C, built with linux26_add_module, for the C++
 * test of the recipe the driver's tests follow: it answers the version
 * command of the driver's interface, logs unknown commands, and maps one
 * page it fills.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <asm/uaccess.h>
#include "quillan/2.6/quillan.h"

#define CPP_MAJOR 241

static struct page *page;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
static int m_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	if (vmf->pgoff != 0)
		return VM_FAULT_SIGBUS;
	get_page(page);
	vmf->page = page;
	return 0;
}
#else
static struct page *m_nopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
	if (address != vma->vm_start)
		return NOPAGE_SIGBUS;
	get_page(page);
	return page;
}
#endif

static struct vm_operations_struct m_vm_ops = {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
	.fault = m_fault,
#else
	.nopage = m_nopage,
#endif
};

static int m_mmap(struct file *f, struct vm_area_struct *vma)
{
	vma->vm_ops = &m_vm_ops;
	return 0;
}

static int m_ioctl(struct inode *inode, struct file *f, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case doGetVersionMajor:
		return put_user(3, (int __user *)arg) ? 7 : 0;
	case doReadBlocks: {
		ReadBlocks rb;

		if (copy_from_user(&rb, (void __user *)arg, sizeof(rb)))
			return 6;
		memset(page_address(page), (int)rb.startBlockNum, PAGE_SIZE);
		return 0;
	}
	}
	printk("<3>%s: ioctl command not found%s", __FUNCTION__, "\n");
	return 4;
}

static struct file_operations m_fops = {
	.owner = THIS_MODULE,
	.ioctl = m_ioctl,
	.mmap = m_mmap,
};

static int __init m_init(void)
{
	page = alloc_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	return register_chrdev(CPP_MAJOR, "cppmod", &m_fops);
}

static void __exit m_exit(void)
{
	unregister_chrdev(CPP_MAJOR, "cppmod");
	__free_page(page);
}

module_init(m_init);
module_exit(m_exit);
