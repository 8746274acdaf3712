/*
 * Sample blocks for the codec and data child tests: zero, text, random and
 * a short one that deflates to 13 bytes.
 */
#ifndef AGENT_ENGINE_TESTS_BLOCKSAMPLES_H
#define AGENT_ENGINE_TESTS_BLOCKSAMPLES_H

#include <random>
#include <string>

#include "hexbytes.h"

enum SampleKind { SAMPLE_ZERO, SAMPLE_TEXT, SAMPLE_RANDOM, SAMPLE_SHORT };

/* "abc" repeated over 24 bytes: zlib makes 13 bytes of it. */
static const size_t SHORT_SAMPLE_SIZE = 24;

inline Bytes sampleBlock(SampleKind kind, size_t size, unsigned seed = 1)
{
    Bytes b;
    switch (kind) {
    case SAMPLE_ZERO:
        b.assign(size, 0);
        break;
    case SAMPLE_TEXT: {
        std::string t;
        for (unsigned line = 0; t.size() < size; line++)
            t += "line " + std::to_string(line * seed) + ": the quick brown fox jumps over the lazy dog\n";
        b.assign(t.begin(), t.begin() + (long)size);
        break;
    }
    case SAMPLE_RANDOM: {
        std::mt19937 rng(seed);
        b.resize(size);
        for (auto &x : b)
            x = (u8)rng();
        break;
    }
    case SAMPLE_SHORT:
        for (size_t i = 0; i < SHORT_SAMPLE_SIZE; i++)
            b.push_back((u8)("abc"[i % 3]));
        break;
    }
    return b;
}

#endif
