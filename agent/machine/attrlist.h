/*
 * Attribute lists: an ordered set of named, typed values, the description
 * of every object of a file restore.  Names need not be unique; a lookup
 * takes the first attribute of a name.
 *
 * Encoding (integers big-endian):
 *   u32 count, then count times: u32 name length n, n name bytes (no NUL),
 *   u32 type, the value:
 *     ATTR_STRING   u32 length m, m bytes
 *     ATTR_UINT8, ATTR_INT8, ATTR_BOOLEAN          1 byte
 *     ATTR_UINT16, ATTR_INT16                      2 bytes
 *     ATTR_UINT32, ATTR_INT32                      4 bytes
 *     ATTR_UINT64, ATTR_INT64                      8 bytes
 *     any other type                               nothing
 *
 * The parsers trust nothing: a list whose counts or lengths run past the
 * bytes given, or past ATTR_LIST_MAX, is refused.
 */
#ifndef AGENT_MACHINE_ATTRLIST_H
#define AGENT_MACHINE_ATTRLIST_H

#include <stddef.h>

#include "runtime/types.h"

enum AttrType {
    ATTR_STRING = 1,
    ATTR_UINT8 = 2,
    ATTR_INT8 = 3,
    ATTR_UINT16 = 4,
    ATTR_INT16 = 5,
    ATTR_UINT32 = 6,
    ATTR_INT32 = 7,
    ATTR_UINT64 = 8,
    ATTR_INT64 = 9,
    ATTR_BOOLEAN = 10,
};

/* The largest encoded list the restore accepts. */
#define ATTR_LIST_MAX (1u << 20)

struct AttrValue {
    u32 type;
    u64 number;   /* a number's value; a string's length */
    char *string; /* a string's NUL-terminated copy, else null */
};

struct AttrList {
    u32 count;
    u32 capacity;
    char **names;
    AttrValue *values;
};

void attrListInit(AttrList *list);
void attrListFree(AttrList *list);
void attrValueFree(AttrValue *value);

/* Decodes n bytes into an empty list: the bytes used, or 0 when the bytes
 * do not hold a whole list (the list is then empty again). */
size_t attrListParse(AttrList *list, const u8 *bytes, size_t n);
/* One type and value into slot (a string it held is freed): the bytes
 * used, 0 when they run past n. */
size_t attrValueParse(AttrValue *slot, const u8 *bytes, size_t n);

/* The slot of the first attribute of name, or -1. */
int attrListFind(const AttrList *list, const char *name);
u32 attrListCount(const AttrList *list);
u32 attrListCapacity(const AttrList *list);

/* True and the value when the first attribute of name has the getter's
 * type.  The string is the list's own copy. */
bool attrListGetString(const AttrList *list, const char *name, const char **out);
bool attrListGetBoolean(const AttrList *list, const char *name, bool *out);
bool attrListGetUINT8(const AttrList *list, const char *name, u8 *out);
bool attrListGetINT8(const AttrList *list, const char *name, int8_t *out);
bool attrListGetUINT16(const AttrList *list, const char *name, u16 *out);
bool attrListGetINT16(const AttrList *list, const char *name, int16_t *out);
bool attrListGetUINT32(const AttrList *list, const char *name, u32 *out);
bool attrListGetINT32(const AttrList *list, const char *name, s32 *out);
bool attrListGetUINT64(const AttrList *list, const char *name, u64 *out);
bool attrListGetINT64(const AttrList *list, const char *name, s64 *out);

/* Add an attribute; when the name exists, replace overwrites the first of
 * it and !replace fails. */
bool attrListSetString(AttrList *list, const char *name, const char *value, bool replace);
bool attrListSetBoolean(AttrList *list, const char *name, bool value, bool replace);
bool attrListSetUINT8(AttrList *list, const char *name, u8 value, bool replace);
bool attrListSetINT8(AttrList *list, const char *name, int8_t value, bool replace);
bool attrListSetUINT16(AttrList *list, const char *name, u16 value, bool replace);
bool attrListSetINT16(AttrList *list, const char *name, int16_t value, bool replace);
bool attrListSetUINT32(AttrList *list, const char *name, u32 value, bool replace);
bool attrListSetINT32(AttrList *list, const char *name, s32 value, bool replace);
bool attrListSetUINT64(AttrList *list, const char *name, u64 value, bool replace);
bool attrListSetINT64(AttrList *list, const char *name, s64 value, bool replace);

/* Encoded sizes, and encoders into room bytes (0 when it does not fit or
 * the type is unknown). */
size_t attrValueSize(const AttrValue *value);
size_t attrListSize(const AttrList *list);
size_t attrValuePack(const AttrValue *value, u8 *out, size_t room);
size_t attrListPack(const AttrList *list, u8 *out, size_t room);

#endif
