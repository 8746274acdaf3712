// quillan.h compiled as kernel C (every release mode), as user C (gnu89)
// and as C++ must agree on every size, offset and request code, and those
// must be the interface's numbers and the system's _IOW/_IO values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quillan/2.6/quillan.h"
#include "quillan/tests/layout.h"

extern "C" {
// Each function returns the layout table that one separately compiled build of the header
// produced; QU_KERNEL_VIEWS invokes QU_KERNEL_VIEW once per kernel tag, so defining that macro
// here turns every tag into one declaration.
const struct qu_layout *quillan_layout_user_c(void);
#define QU_KERNEL_VIEW(tag) const struct qu_layout *quillan_layout_kernel_##tag(void);
QU_KERNEL_VIEWS
#undef QU_KERNEL_VIEW
}

namespace {

// QU_LAYOUT_ENTRIES expands these three macros once per record, field and command, so this table
// lists the same items in the same order as the other views. Records carry offset 0, fields their
// offsetof, and commands store the request code itself in the size slot.
#define QU_RECORD(r) { #r, sizeof(r), 0 },
#define QU_FIELD(r, f) { #r "." #f, sizeof(((r *)0)->f), offsetof(r, f) },
#define QU_COMMAND(c) { #c, (unsigned long)(c), 0 },
const qu_layout_entry cppEntries[] = { QU_LAYOUT_ENTRIES };
#undef QU_RECORD
#undef QU_FIELD
#undef QU_COMMAND

// The user C view comes first, then one kernel view per tag in the order QU_KERNEL_VIEWS lists
// them.
std::vector<const qu_layout *> views()
{
    std::vector<const qu_layout *> v = { quillan_layout_user_c() };
#define QU_KERNEL_VIEW(tag) v.push_back(quillan_layout_kernel_##tag());
    QU_KERNEL_VIEWS
#undef QU_KERNEL_VIEW
    return v;
}

// Entries are compared by index, not looked up by name, so a view that lists the same items in a
// different order fails here even if every size and offset agrees.
TEST(QuillanHeader, CAndKernelViewsMatchCpp)
{
    const int count = sizeof(cppEntries) / sizeof(cppEntries[0]);
    std::vector<const qu_layout *> all = views();
    // Ties the number of tags in QU_KERNEL_VIEWS to QU_KERNEL_RELEASES, so a release with no
    // compiled view is caught before the entry loop.
    ASSERT_EQ(all.size(), 1u + QU_KERNEL_RELEASES);  // user C and every kernel release
    for (const qu_layout *view : all) {
        // Checked before indexing so a shorter view stops the test instead of being read past its
        // end.
        ASSERT_EQ(view->count, count) << view->view;
        for (int i = 0; i < count; i++) {
            const qu_layout_entry &c = view->entries[i];
            EXPECT_STREQ(c.name, cppEntries[i].name) << view->view;
            EXPECT_EQ(c.size, cppEntries[i].size) << view->view << " " << c.name;
            EXPECT_EQ(c.offset, cppEntries[i].offset) << view->view << " " << c.name;
        }
    }
}

// Fixed numbers rather than sizeof, so a change that shifts every view alike still fails. For
// example, GetBlockSize puts its 8-byte bs at offset 8 after two 4-byte fields, giving 24 bytes in
// all.
TEST(QuillanHeader, RecordsHaveTheInterfaceLayout)
{
    // name -> {size, offset}, as the interface defines them.
    const std::map<std::string, std::pair<unsigned long, unsigned long>> expected = {
        {"AMSessionKey", {56, 0}},          {"AMSessionKey.key", {56, 0}},
        {"BlockSize", {16, 0}},             {"BlockSize.major", {4, 0}},
        {"BlockSize.minor", {4, 4}},        {"BlockSize.blockSize", {4, 8}},
        {"BlockSize.partitionSizeKB", {4, 12}},
        {"GetBlockSize", {24, 0}},          {"GetBlockSize.major", {4, 0}},
        {"GetBlockSize.minor", {4, 4}},     {"GetBlockSize.bs", {8, 8}},
        {"GetBlockSize.len", {4, 16}},      {"GetBlockSize.pad", {4, 20}},
        {"StartBackup", {16, 0}},           {"StartBackup.major", {4, 0}},
        {"StartBackup.minor", {4, 4}},      {"StartBackup.totalBlocks", {4, 8}},
        {"StartBackup.maxCacheBlocks", {4, 12}},
        {"SnapShot", {16, 0}},              {"SnapShot.amsKey", {8, 0}},
        {"SnapShot.len", {4, 8}},           {"SnapShot.pad", {4, 12}},
        {"State", {20, 0}},                 {"State.major", {4, 0}},
        {"State.minor", {4, 4}},            {"State.state", {4, 8}},
        {"State.blockSize", {4, 12}},       {"State.mmapSize", {4, 16}},
        {"GetState", {16, 0}},              {"GetState.s", {8, 0}},
        {"GetState.len", {4, 8}},           {"GetState.pad", {4, 12}},
        {"AutoMapState", {76, 0}},          {"AutoMapState.major", {4, 0}},
        {"AutoMapState.minor", {4, 4}},     {"AutoMapState.state", {4, 8}},
        {"AutoMapState.mapLen", {4, 12}},   {"AutoMapState.mapSize", {4, 16}},
        {"AutoMapState.amsKey", {56, 20}},
        {"GetAutoMapState", {16, 0}},       {"GetAutoMapState.ams", {8, 0}},
        {"GetAutoMapState.len", {4, 8}},    {"GetAutoMapState.pad", {4, 12}},
        {"UserBlockMap", {16, 0}},          {"UserBlockMap.map", {8, 0}},
        {"UserBlockMap.mapLen", {4, 8}},    {"UserBlockMap.pad", {4, 12}},
        {"LoadBlockMap", {16, 0}},          {"LoadBlockMap.bm", {8, 0}},
        {"LoadBlockMap.len", {4, 8}},       {"LoadBlockMap.pad", {4, 12}},
        {"GetAutoMap", {16, 0}},            {"GetAutoMap.bm", {8, 0}},
        {"GetAutoMap.len", {4, 8}},         {"GetAutoMap.pad", {4, 12}},
        {"DirtyBlock", {8, 0}},             {"DirtyBlock.blockNum", {8, 0}},
        {"ReadBlocks", {16, 0}},            {"ReadBlocks.startBlockNum", {4, 0}},
        {"ReadBlocks.numBlocks", {4, 4}},   {"ReadBlocks.data", {8, 8}},
    };
    size_t seen = 0;
    for (const qu_layout_entry &e : cppEntries) {
        // Entries named "do..." are request codes, whose values the next test checks.
        if (std::strncmp(e.name, "do", 2) == 0)
            continue;
        auto it = expected.find(e.name);
        ASSERT_NE(it, expected.end()) << e.name;
        EXPECT_EQ(e.size, it->second.first) << e.name;
        EXPECT_EQ(e.offset, it->second.second) << e.name;
        seen++;
    }
    // Every counted entry matched a key, so equal counts mean no expected name is missing, as long
    // as names in cppEntries do not repeat.
    EXPECT_EQ(seen, expected.size());
}

TEST(QuillanHeader, RequestCodesAreTheSystemsIowAndIo)
{
    struct Code {
        const char *name;
        unsigned long value;
        unsigned long system;
        unsigned long literal;
    };
    // Each literal follows the Linux _IOC encoding. For example, 0x40182A00 is the write direction
    // 0x40000000, size 0x18 (24, the size of GetBlockSize), type 0x2A ('*') and number 0. The _IO
    // codes have no direction or size bits, which leaves just 0x2A05.
    const Code codes[] = {
        {"doGetBlockSize", doGetBlockSize, _IOW('*', 0, GetBlockSize), 0x40182A00},
        {"doStartBackup", doStartBackup, _IOW('*', 1, StartBackup), 0x40102A01},
        {"doSnapShot", doSnapShot, _IOW('*', 2, SnapShot), 0x40102A02},
        {"doGetState", doGetState, _IOW('*', 3, GetState), 0x40102A03},
        {"doGetAutoMapState", doGetAutoMapState, _IOW('*', 4, GetAutoMapState), 0x40102A04},
        {"doNoLoadFromAutoMap", doNoLoadFromAutoMap, _IO('*', 5), 0x2A05},
        {"doNoStartAutoMap", doNoStartAutoMap, _IO('*', 6), 0x2A06},
        {"doLoadBlockMap", doLoadBlockMap, _IOW('*', 7, LoadBlockMap), 0x40102A07},
        {"doGetAutoMap", doGetAutoMap, _IOW('*', 8, GetAutoMap), 0x40102A08},
        {"doGetDirtyBlock", doGetDirtyBlock, _IOW('*', 9, DirtyBlock), 0x40082A09},
        {"doReadBlocks", doReadBlocks, _IOW('*', 10, ReadBlocks), 0x40102A0A},
        {"doGetVersionMajor", doGetVersionMajor, _IOW('*', 12, int), 0x40042A0C},
        {"doGetVersionMinor", doGetVersionMinor, _IOW('*', 13, int), 0x40042A0D},
        {"doSync", doSync, _IOW('*', 14, int), 0x40042A0E},
        {"doUnload", doUnload, _IOW('*', 15, int), 0x40042A0F},
        {"doShutdown", doShutdown, _IOW('*', 16, int), 0x40042A10},
    };
    for (const Code &c : codes) {
        EXPECT_EQ(c.value, c.system) << c.name;
        EXPECT_EQ(c.value, c.literal) << c.name;
        // Size bits are the record's: what a size mismatch is checked against.
        if (_IOC_DIR(c.value) == _IOC_WRITE) {
            // This check runs only for write-direction codes, because the _IO codes carry no size
            // bits.
            EXPECT_EQ(_IOC_SIZE(c.value), _IOC_SIZE(c.system)) << c.name;
        }
    }
}

TEST(QuillanHeader, DeviceNumbersUseTwentyMinorBits)
{
    // The major is shifted left by 20 bits and the minor added: 8 << 20 is 0x800000, plus minor 1.
    EXPECT_EQ(QU_MKDEV(8u, 1u), 0x800001u);
    EXPECT_EQ(QU_MAJOR(QU_MKDEV(7u, 3u)), 7u);
    // 0xFFFFF is the largest 20-bit minor; it must come back whole and not spill into the major.
    EXPECT_EQ(QU_MINOR(QU_MKDEV(7u, 0xFFFFFu)), 0xFFFFFu);
}

}  // namespace
