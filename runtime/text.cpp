/*
 * Bounded string copy and append, an in-place tokenizer for configuration lines, a trailing-slash
 * helper, and hex printing of 16-byte digests and byte runs. appendString delegates to copyString
 * and printMD5 to md5ToHex; the tokenizer cuts the caller's buffer and keeps its place in the
 * caller's cursor.
 */
#include "runtime/text.h"

#include <stdio.h>
#include <string.h>

size_t copyString(char *dst, const char *src, size_t size)
{
    size_t n = strlen(src);
    if (size > 0) {
        // Leaves room for the NUL: with size 4 and src "hello", c is 3 and dst becomes "hel",
        // while 5 is still returned so the caller can see the cut.
        size_t c = n < size - 1 ? n : size - 1;
        memcpy(dst, src, c);
        dst[c] = '\0';
    }
    return n;
}

size_t appendString(char *dst, const char *src, size_t size)
{
    size_t have = strnlen(dst, size);
    size_t n = strlen(src);
    // With no terminator within size there is no room to append, so nothing is written.
    if (have == size)
        return size + n;
    copyString(dst + have, src, size - have);
    return have + n;
}

void stripLineEnd(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = '\0';
}

#define CONFIG_BLANKS " \t\r\n"

char *nextConfigToken(char **cursor)
{
    if (!*cursor)
        return nullptr;
    char *token = *cursor;
    char *p = strpbrk(token, CONFIG_BLANKS "=");
    if (!p) {
        *cursor = nullptr;
        return token;
    }
    int wasEquals = *p == '=';
    *p = '\0';
    p++;
    p += strspn(p, CONFIG_BLANKS);
    // Only one '=' is swallowed: in "key = val" the blank ends the token, then "= " is skipped, so
    // the cursor lands on "val".
    if (*p == '=' && !wasEquals) {
        p++;
        p += strspn(p, CONFIG_BLANKS);
    }
    *cursor = p;
    return token;
}

int appendSlash(char *path, size_t size)
{
    size_t n = strnlen(path, size);
    if (n > 0 && path[n - 1] == '/')
        return 0;
    if (n + 2 > size)
        return 1;
    path[n] = '/';
    path[n + 1] = '\0';
    return 0;
}

void md5ToHex(const u8 *md5, char *text)
{
    char *p = text + strlen(text);
    for (int i = 0; i < 16; i++)
        p += sprintf(p, "%02x", md5[i]);
}

void printMD5(const u8 *md5)
{
    char text[33] = "";
    md5ToHex(md5, text);
    fputs(text, stdout);
    fflush(stdout);
}

void hexDump(const void *data, u32 n, const char *title)
{
    const u8 *p = (const u8 *)data;
    printf("\n%s (%u bytes):\n", title, n);
    for (u32 i = 0; i < n; i++) {
        printf("%02x ", p[i]);
        if ((i + 1) % 20 == 0)
            putchar('\n');
    }
    putchar('\n');
    fflush(stdout);
}
