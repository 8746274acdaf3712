// The attribute list: its encoding round-trips for every type, lookups take
// the first attribute of a name, and a list whose counts or lengths run past
// its bytes is refused without a read outside them (AddressSanitizer).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "agent/machine/attrlist.h"

namespace {

std::vector<u8> pack(const AttrList &list)
{
    std::vector<u8> out(attrListSize(&list));
    EXPECT_EQ(out.size(), attrListPack(&list, out.data(), out.size()));
    return out;
}

void be32(std::vector<u8> &b, u32 v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back((u8)(v >> (8 * i)));
}

void name(std::vector<u8> &b, const char *n)
{
    be32(b, (u32)strlen(n));
    b.insert(b.end(), n, n + strlen(n));
}

// The parser reads from a heap copy of exactly n bytes, so a read past the
// end is caught.
size_t parseExact(AttrList *list, const std::vector<u8> &bytes)
{
    std::vector<u8> copy(bytes);
    copy.shrink_to_fit();
    return attrListParse(list, copy.data(), copy.size());
}

TEST(AttrList, EveryTypeRoundTrips)
{
    AttrList in;
    attrListInit(&in);
    ASSERT_TRUE(attrListSetString(&in, "filePath", "dir/a file", false));
    ASSERT_TRUE(attrListSetBoolean(&in, "isDirectory", true, false));
    ASSERT_TRUE(attrListSetUINT8(&in, "u8", 0xFE, false));
    ASSERT_TRUE(attrListSetINT8(&in, "i8", -3, false));
    ASSERT_TRUE(attrListSetUINT16(&in, "mode", 0104755, false));
    ASSERT_TRUE(attrListSetINT16(&in, "i16", -300, false));
    ASSERT_TRUE(attrListSetUINT32(&in, "uid", 0xFFFFFFF0u, false));
    ASSERT_TRUE(attrListSetINT32(&in, "i32", -70000, false));
    ASSERT_TRUE(attrListSetUINT64(&in, "fileSize", 0x123456789ABCDEF0ull, false));
    ASSERT_TRUE(attrListSetINT64(&in, "i64", -5000000000ll, false));
    EXPECT_EQ(12u, attrListCapacity(&in));  // grown by 4 at a time

    std::vector<u8> bytes = pack(in);
    // 4 + per attribute 4 + name + value: check one by hand, the string.
    EXPECT_EQ(8u + strlen("dir/a file"), attrValueSize(&in.values[0]));

    AttrList out;
    attrListInit(&out);
    ASSERT_EQ(bytes.size(), parseExact(&out, bytes));
    EXPECT_EQ(10u, attrListCount(&out));
    const char *s = nullptr;
    bool b = false;
    u8 v8 = 0;
    int8_t i8 = 0;
    u16 v16 = 0;
    int16_t i16 = 0;
    u32 v32 = 0;
    s32 i32 = 0;
    u64 v64 = 0;
    s64 i64 = 0;
    ASSERT_TRUE(attrListGetString(&out, "filePath", &s));
    EXPECT_STREQ("dir/a file", s);
    ASSERT_TRUE(attrListGetBoolean(&out, "isDirectory", &b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(attrListGetUINT8(&out, "u8", &v8));
    EXPECT_EQ(0xFE, v8);
    ASSERT_TRUE(attrListGetINT8(&out, "i8", &i8));
    EXPECT_EQ(-3, i8);
    ASSERT_TRUE(attrListGetUINT16(&out, "mode", &v16));
    EXPECT_EQ(0104755, v16);
    ASSERT_TRUE(attrListGetINT16(&out, "i16", &i16));
    EXPECT_EQ(-300, i16);
    ASSERT_TRUE(attrListGetUINT32(&out, "uid", &v32));
    EXPECT_EQ(0xFFFFFFF0u, v32);
    ASSERT_TRUE(attrListGetINT32(&out, "i32", &i32));
    EXPECT_EQ(-70000, i32);
    ASSERT_TRUE(attrListGetUINT64(&out, "fileSize", &v64));
    EXPECT_EQ(0x123456789ABCDEF0ull, v64);
    ASSERT_TRUE(attrListGetINT64(&out, "i64", &i64));
    EXPECT_EQ(-5000000000ll, i64);
    // A getter of another type, or an absent name, answers false.
    EXPECT_FALSE(attrListGetUINT32(&out, "mode", &v32));
    EXPECT_FALSE(attrListGetString(&out, "nothere", &s));
    EXPECT_EQ(bytes, pack(out));
    attrListFree(&in);
    attrListFree(&out);
}

TEST(AttrList, SettersReplaceOnlyWhenAsked)
{
    AttrList l;
    attrListInit(&l);
    ASSERT_TRUE(attrListSetUINT32(&l, "uid", 1, false));
    EXPECT_FALSE(attrListSetUINT32(&l, "uid", 2, false));
    ASSERT_TRUE(attrListSetString(&l, "uid", "now a string", true));
    EXPECT_EQ(1u, attrListCount(&l));
    const char *s = nullptr;
    ASSERT_TRUE(attrListGetString(&l, "uid", &s));
    EXPECT_STREQ("now a string", s);
    attrListFree(&l);
}

TEST(AttrList, UnknownTypeTakesItsFourBytesAndFirstNameWins)
{
    std::vector<u8> b;
    be32(b, 3);
    name(b, "odd");
    be32(b, 77);  // unknown type: no value bytes
    name(b, "mode");
    be32(b, ATTR_UINT32);
    be32(b, 0100644);
    name(b, "mode");
    b.push_back(0);
    b.push_back(0);
    b.push_back(0);
    b.push_back(ATTR_UINT16);
    b.push_back(0x81);
    b.push_back(0xA4);
    AttrList l;
    attrListInit(&l);
    ASSERT_EQ(b.size(), parseExact(&l, b));
    EXPECT_EQ(3u, attrListCount(&l));
    EXPECT_EQ(77u, l.values[0].type);
    // The second "mode" is a u16, the first a u32: the u16 getter fails.
    u16 mode = 0;
    EXPECT_FALSE(attrListGetUINT16(&l, "mode", &mode));
    u32 mode32 = 0;
    ASSERT_TRUE(attrListGetUINT32(&l, "mode", &mode32));
    EXPECT_EQ(0100644u, mode32);
    // Packing an unknown type fails.
    std::vector<u8> out(64);
    EXPECT_EQ(0u, attrListPack(&l, out.data(), out.size()));
    attrListFree(&l);
}

TEST(AttrList, TruncatedAndOverlongListsAreRefused)
{
    AttrList good;
    attrListInit(&good);
    ASSERT_TRUE(attrListSetString(&good, "filePath", "a/b", false));
    ASSERT_TRUE(attrListSetUINT64(&good, "fileSize", 9, false));
    std::vector<u8> whole = pack(good);
    attrListFree(&good);

    // Every truncation of a good list is refused, and leaves the list empty.
    for (size_t n = 0; n < whole.size(); n++) {
        AttrList l;
        attrListInit(&l);
        std::vector<u8> cut(whole.begin(), whole.begin() + n);
        EXPECT_EQ(0u, parseExact(&l, cut)) << n;
        EXPECT_EQ(0u, attrListCount(&l)) << n;
    }

    struct Case {
        const char *what;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    {
        std::vector<u8> b;
        be32(b, 0xFFFFFFFFu);  // a count no bytes could hold
        be32(b, 0);
        be32(b, 0);
        cases.push_back({"count past the bytes", b});
    }
    {
        std::vector<u8> b;
        be32(b, 1);
        be32(b, 0xFFFFFFF0u);  // name length past the end
        be32(b, 0);
        cases.push_back({"name length past the end", b});
    }
    {
        std::vector<u8> b;
        be32(b, 1);
        name(b, "filePath");
        be32(b, ATTR_STRING);
        be32(b, 0x7FFFFFFFu);  // string length past the end
        b.push_back('x');
        cases.push_back({"string length past the end", b});
    }
    {
        std::vector<u8> b;
        be32(b, 1);
        name(b, "fileSize");
        be32(b, ATTR_UINT64);
        be32(b, 0);  // four of its eight bytes
        cases.push_back({"number short of bytes", b});
    }
    {
        std::vector<u8> b(ATTR_LIST_MAX + 1, 0);
        cases.push_back({"over the list limit", b});
    }
    for (const Case &c : cases) {
        AttrList l;
        attrListInit(&l);
        EXPECT_EQ(0u, parseExact(&l, c.bytes)) << c.what;
        EXPECT_EQ(0u, attrListCount(&l)) << c.what;
    }
}

}  // namespace
