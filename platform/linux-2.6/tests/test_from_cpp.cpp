// The stand-in driven from C++ (GoogleTest), as the driver's tests will:
// kstandin.h and the driver's interface header in user C++, the module in
// kernel C built by linux26_add_module.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform/linux-2.6/kstandin.h"
#include "quillan/2.6/quillan.h"

namespace {

std::vector<std::string> failures;

void recordFailure(const char *message)
{
    failures.push_back(message);
}

TEST(StandinFromCpp, ModuleDeviceMappingDiskAndFreeze)
{
    ks_reset();
    ASSERT_EQ(ks_module_load(), 0);
    ks_proc *agent = ks_proc_new();
    int fd = ks_open(agent, 241, 0, KS_O_RDWR);
    ASSERT_GE(fd, 0);

    int major = 0;
    EXPECT_EQ(ks_ioctl(agent, fd, doGetVersionMajor, (unsigned long)&major), 0);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(ks_ioctl(agent, fd, 0x2A0B, 0), 4);
    EXPECT_EQ(ks_printk_find(0, "<3>m_ioctl: ioctl command not found"), 0);

    unsigned long region = 0;
    ASSERT_EQ(ks_mmap(agent, fd, 8192, KS_PROT_READ, KS_MAP_PRIVATE, 0, &region), 0);
    ReadBlocks rb = {0x5c, 1, reinterpret_cast<void *>(region)};
    EXPECT_EQ(ks_ioctl(agent, fd, doReadBlocks, (unsigned long)&rb), 0);
    unsigned char byte = 0;
    EXPECT_EQ(ks_user_read(agent, region + 10, &byte, 1), 0);
    EXPECT_EQ(byte, 0x5c);
    EXPECT_EQ(ks_user_read(agent, region + 4096, &byte, 1), KS_SIGBUS);
    // A bad record address: the copy in fails.
    ks_user_fault_add((unsigned long)&rb, sizeof(rb));
    EXPECT_EQ(ks_ioctl(agent, fd, doReadBlocks, (unsigned long)&rb), 6);
    ks_user_fault_clear();
    ks_proc_exit(agent);
    EXPECT_EQ(ks_module_unload(), 0);

    ks_disk_config c = {};
    c.sectors = 4096;
    ks_disk *disk = ks_disk_create(&c);
    ASSERT_NE(disk, nullptr);
    ks_fs *fs = ks_fs_mount(ks_disk_dev(disk, 0), 1024);
    ASSERT_NE(fs, nullptr);
    std::vector<unsigned char> block(1024, 0xab);
    EXPECT_EQ(ks_fs_write(fs, 5, block.data(), 1, KS_FS_BUFFERED), 0);
    ks_fs_freeze(fs);
    size_t len = 0;
    const unsigned char *golden = static_cast<const unsigned char *>(ks_fs_golden(fs, &len));
    ASSERT_EQ(len, 4096u * 512);
    EXPECT_EQ(golden[5 * 1024], 0xab);
    ks_fs_thaw(fs);
    ks_fs_umount(fs);
    ks_disk_destroy(disk);

    // A failure hook turns a broken rule into a test failure of C++'s choosing.
    ks_set_failure_hook(recordFailure);
    ks_fail_nth(KS_ALLOC_KMALLOC, 1);
    EXPECT_EQ(ks_leak_check(), 0);
    ks_set_failure_hook(nullptr);
    EXPECT_TRUE(failures.empty());
}

}  // namespace
