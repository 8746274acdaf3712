/*
 * The code table against the codes as the backup server knows them (a
 * fixture of name and value pairs): one wrong digit breaks the wire.
 */
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/proto/protocol.h"
#include "agent/proto/tests/cryptotest.h"
#include "runtime/logqueue.h"

namespace {

std::map<std::string, u32> headerCodes()
{
    std::map<std::string, u32> codes;
#define PROT_COLLECT(name, value) codes[#name] = name;
    PROT_CODE_TABLE(PROT_COLLECT)
#undef PROT_COLLECT
    return codes;
}

TEST(ProtocolCodes, MatchTheServersTable)
{
    std::ifstream f(fixturePath("protocol-codes.txt"));
    ASSERT_TRUE(f.good());
    std::map<std::string, u32> expected;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string name, value;
        in >> name >> value;
        expected[name] = (u32)std::stoul(value, nullptr, 16);
    }
    ASSERT_EQ(94u, expected.size());
    EXPECT_EQ(expected, headerCodes());
}

TEST(ProtocolCodes, AliasesAndReservedValues)
{
    EXPECT_EQ(PROT_PART_LIST_REQUEST, PROT_BLOCKS_READY);
    EXPECT_EQ(PROT_PART_LIST_RESPONSE, PROT_BLOCKS_DONE);

    /* No other two names share a value, and no name takes a value the
     * agent must treat as unknown. */
    std::map<u32, int> uses;
    for (auto &c : headerCodes())
        uses[c.second]++;
    for (auto &u : uses) {
        bool aliased = u.first == PROT_BLOCKS_READY || u.first == PROT_BLOCKS_DONE;
        EXPECT_EQ(aliased ? 2 : 1, u.second) << std::hex << u.first;
    }
    for (u32 reserved : {0xe1e7e5f7u, 0xe1e7e5f8u, 0xe1e7e60cu, 0xe1e7e6eeu, 0xe1e7e6efu,
                         0xe1e7e6f2u, 0xe1e7e6f3u, 0xe1e7e6f4u, 0xe1e7e8f3u, 0xe1e7e8f4u,
                         0xe1e7eaf0u, 0xe1e7eaf1u, 0xe1e7f1f1u})
        EXPECT_EQ(0u, uses.count(reserved)) << std::hex << reserved;

    /* The log queue sends its lines with these codes. */
    EXPECT_EQ(LOG_QUEUE_CODE_BASE, PROT_LOG_ERROR);
    EXPECT_EQ(LOG_QUEUE_CODE_BASE + 2, PROT_LOG_INFO);
}

} // namespace
