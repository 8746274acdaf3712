/*
 * Byte strings written as hex in tests.
 */
#ifndef TESTS_SUPPORT_HEXBYTES_H
#define TESTS_SUPPORT_HEXBYTES_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "runtime/types.h"

/* A byte string held as a vector of u8, the form fromHex returns and the fuzz helpers build. */
typedef std::vector<u8> Bytes;

/* "0a0b..." -> bytes. */
inline Bytes fromHex(const std::string &hex)
{
    Bytes b;
    /* Two digits make a byte, and an odd final digit is ignored, so "abc" gives one byte. */
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back((u8)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

/* Bytes -> "0a0b...". */
inline std::string toHex(const u8 *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        /* The high nibble comes first, in lowercase, so byte 0xa5 gives "a5". */
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

#endif
