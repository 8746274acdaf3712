/*
 * The configuration reference (docs/configuration.md) against the agent's
 * own table: one row per keyword, both ways; each row's default gives the
 * same options as leaving the keyword out; each numeric range is taken at
 * both ends and refused one step beyond them, a range below another
 * keyword for several of its values, with the refusal naming it; the
 * strangers' default share follows the table's size as its row says; a
 * required keyword left out and an unsupported one given are refused.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "logcapture.h"

namespace {

struct Row {
    std::string keyword;
    std::string defaultCell;
    std::string rangeCell;
};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

/* The rows of the table under "## Keywords":
 * | `keyword` | value | default | range | ... */
std::map<std::string, Row> referenceRows()
{
    std::ifstream in(CONFIG_REFERENCE);
    EXPECT_TRUE(in.good()) << CONFIG_REFERENCE;
    std::map<std::string, Row> rows;
    std::string line;
    bool inKeywords = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "## ") == 0)
            inKeywords = line == "## Keywords";
        if (!inKeywords || line.compare(0, 3, "| `") != 0)
            continue;
        std::vector<std::string> cells;
        std::stringstream ss(line.substr(1));
        std::string cell;
        while (std::getline(ss, cell, '|'))
            cells.push_back(trim(cell));
        EXPECT_GE(cells.size(), 4u) << line;
        if (cells.size() < 4)
            continue;
        Row r{cells[0].substr(1, cells[0].find('`', 1) - 1), cells[2], cells[3]};
        EXPECT_EQ(0u, rows.count(r.keyword)) << "two rows for " << r.keyword;
        rows[r.keyword] = r;
    }
    return rows;
}

/* The backticked words of a cell, in order. */
std::vector<std::string> quoted(const std::string &cell)
{
    std::vector<std::string> out;
    std::regex word("`([^`]*)`");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), word); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

const char *const REQUIRED[] = {"confdir", "cachedir", "dbdir", "modulesdir", "libdir"};

/* The five required directories, but the one named. */
std::string requiredLines(const std::string &but = "")
{
    std::string text;
    for (const char *k : REQUIRED)
        if (but != k)
            text += std::string(k) + " /" + k + "\n";
    return text;
}

struct Loaded {
    int parsed;     /* parseAgentConfig */
    int complete;   /* checkRequiredOptions, after the defaults */
    AgentOptions options;
};

Loaded load(const std::string &text)
{
    Buffer *b = nullptr;
    EXPECT_EQ(0, newBuffer(&b, (u32)text.size() + 1));
    memcpy(b->data, text.data(), text.size());
    b->used = (u32)text.size();
    AgentOptions *o = nullptr;
    EXPECT_EQ(0, newAgentOptions(&o));
    Loaded l;
    l.parsed = parseAgentConfig(o, "agent_config", b);
    EXPECT_EQ(0, setDefaultAgentOptions(o));
    l.complete = checkRequiredOptions(o);
    memcpy(&l.options, o, sizeof *o);
    freeAgentOptions(o);
    freeBuffer(b);
    return l;
}

bool accepted(const std::string &keyword, const std::string &value)
{
    return load(requiredLines() + keyword + " " + value + "\n").parsed == 0;
}

TEST(ConfigReference, HasOneRowForEveryKeywordOfTheAgentAndNoOther)
{
    std::map<std::string, Row> rows = referenceRows();
    std::set<std::string> table;
    for (unsigned i = 0; agentConfigKeyword(i); i++)
        table.insert(agentConfigKeyword(i));
    ASSERT_FALSE(table.empty());
    for (const std::string &k : table)
        EXPECT_EQ(1u, rows.count(k)) << "keyword " << k << " is not in " << CONFIG_REFERENCE;
    for (const auto &r : rows)
        EXPECT_EQ(1u, table.count(r.first)) << CONFIG_REFERENCE << " documents " << r.first
                                            << ", which the agent does not know";
}

TEST(ConfigReference, DefaultsAreTheAgentsDefaults)
{
    const Loaded unset = load(requiredLines());
    ASSERT_EQ(0, unset.parsed);
    ASSERT_EQ(0, unset.complete);
    for (const auto &entry : referenceRows()) {
        const Row &r = entry.second;
        SCOPED_TRACE(r.keyword + ": " + r.defaultCell);
        if (r.defaultCell.compare(0, 8, "required") == 0) {
            Loaded l = load(requiredLines(r.keyword));
            EXPECT_EQ(0, l.parsed);
            EXPECT_NE(0, l.complete) << "left out, yet the agent starts";
        } else if (r.defaultCell.compare(0, 11, "unsupported") == 0) {
            EXPECT_FALSE(accepted(r.keyword, "65536")) << "the agent takes it";
        } else if (r.defaultCell.compare(0, 4, "none") == 0) {
            /* Unset means the behaviour the row describes; a value is taken. */
            std::vector<std::string> examples = quoted(r.rangeCell);
            EXPECT_TRUE(accepted(r.keyword, examples.empty() ? "/x" : examples[0]));
        } else {
            std::vector<std::string> value = quoted(r.defaultCell);
            ASSERT_FALSE(value.empty()) << "a default is `value`, required, unsupported or none";
            Loaded set = load(requiredLines() + r.keyword + " " + value[0] + "\n");
            EXPECT_EQ(0, set.parsed);
            EXPECT_EQ(0, memcmp(&set.options, &unset.options, sizeof set.options))
                << "the documented default is not what the agent takes when the keyword is left out";
        }
    }
}

TEST(ConfigReference, RangesAreTheOnesTheAgentEnforces)
{
    int ranges = 0;
    for (const auto &entry : referenceRows()) {
        const Row &r = entry.second;
        std::vector<std::string> bounds = quoted(r.rangeCell);
        std::regex number("-?[0-9]+");
        if (r.rangeCell.find(" to ") == std::string::npos || bounds.size() != 2 ||
            !std::regex_match(bounds[0], number) || !std::regex_match(bounds[1], number))
            continue;
        SCOPED_TRACE(r.keyword + ": " + r.rangeCell);
        ranges++;
        long lo = std::stol(bounds[0]), hi = std::stol(bounds[1]);
        EXPECT_TRUE(accepted(r.keyword, std::to_string(lo)));
        EXPECT_TRUE(accepted(r.keyword, std::to_string(hi)));
        EXPECT_FALSE(accepted(r.keyword, std::to_string(lo - 1)));
        EXPECT_FALSE(accepted(r.keyword, std::to_string(hi + 1)));
    }
    EXPECT_GT(ranges, 0) << "no numeric range found in " << CONFIG_REFERENCE;
}

/*
 * A range bounded by another keyword ("`0` to one less than `maxclients`")
 * holds for small and large values of that keyword, and a value beyond it
 * is refused with a line that names the real range.
 */
TEST(ConfigReference, RangesBelowAnotherKeywordAreTheOnesTheAgentEnforces)
{
    int ranges = 0;
    const std::regex form("`(-?[0-9]+)` to one less than `([a-z]+)`");
    for (const auto &entry : referenceRows()) {
        const Row &r = entry.second;
        std::smatch m;
        if (!std::regex_search(r.rangeCell, m, form))
            continue;
        ranges++;
        const long lo = std::stol(m[1]);
        const std::string other = m[2];
        for (long size : {1L, 2L, 3L, 20L, 1024L}) {
            SCOPED_TRACE(r.keyword + " with " + other + " " + std::to_string(size));
            const std::string before = requiredLines() + other + " " + std::to_string(size) + "\n";
            EXPECT_EQ(0, load(before + r.keyword + " " + std::to_string(lo) + "\n").parsed);
            EXPECT_EQ(0, load(before + r.keyword + " " + std::to_string(size - 1) + "\n").parsed);
            for (long beyond : {lo - 1, size}) {
                LogCapture log;
                EXPECT_NE(0, load(before + r.keyword + " " + std::to_string(beyond) + "\n").parsed);
                EXPECT_TRUE(log.contains(r.keyword + " (" + std::to_string(beyond) + ") out of range, must be from " +
                                         std::to_string(lo) + " to " + std::to_string(size - 1) + "."))
                    << "the refusal does not name the range";
            }
        }
    }
    EXPECT_GT(ranges, 0) << "no range below another keyword in " << CONFIG_REFERENCE;
}

/*
 * The default of maxunknownclients, which follows maxclients: "half of
 * `maxclients`, rounded down" for every table size, and each example the
 * row gives ("`0` with `maxclients 1`").
 */
TEST(ConfigReference, TheStrangersShareIsWhatTheRowSays)
{
    std::map<std::string, Row> rows = referenceRows();
    ASSERT_EQ(1u, rows.count("maxunknownclients"));
    const std::string cell = rows["maxunknownclients"].defaultCell;
    auto share = [](long size) {
        return load(requiredLines() + "maxclients " + std::to_string(size) + "\n").options.maxUnknownClients;
    };
    EXPECT_NE(std::string::npos, cell.find("half of `maxclients`, rounded down")) << cell;
    for (long size = 1; size <= 1024; size++)
        ASSERT_EQ((u32)(size / 2), share(size)) << "maxclients " << size;
    const std::regex example("`([0-9]+)` with `maxclients ([0-9]+)`");
    int examples = 0;
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), example); it != std::sregex_iterator(); ++it) {
        examples++;
        EXPECT_EQ(std::stoul((*it)[1]), share(std::stol((*it)[2]))) << (*it)[0];
    }
    EXPECT_GT(examples, 0) << "the row gives no example: " << cell;
}

TEST(ConfigReference, YesOrNoKeywordsTakeNothingElse)
{
    for (const auto &entry : referenceRows()) {
        const Row &r = entry.second;
        if (quoted(r.rangeCell) != std::vector<std::string>{"yes", "no"})
            continue;
        SCOPED_TRACE(r.keyword);
        EXPECT_TRUE(accepted(r.keyword, "yes"));
        EXPECT_TRUE(accepted(r.keyword, "No"));
        EXPECT_FALSE(accepted(r.keyword, "1"));
    }
}

}  // namespace
