/*
 * Stores named, typed attributes in two parallel arrays, names and values, and converts them to
 * and from a big-endian byte layout. The layout is a 4-byte count, then for each attribute a
 * 4-byte name length, the name bytes, a 4-byte type, and either a fixed-width number or a 4-byte
 * length followed by the string bytes. attrListParse builds a list from bytes. The typed getters
 * and setters find entries by exact name through attrListFind. attrListSize lets a caller size a
 * buffer before attrListPack fills it, and the list owns every name and string until attrListFree.
 */
#include "agent/machine/attrlist.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/buffer.h"

// Reads n bytes with the most significant first, so 00 00 01 2C with n = 4 gives 300.
static u64 getBE(const u8 *p, size_t n)
{
    u64 v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Writes the low n bytes of v from the last byte backward, so 300 with n = 4 becomes 00 00 01 2C;
// the post-decrement test stops at index 0 without the unsigned index wrapping.
static void putBE(u8 *p, u64 v, size_t n)
{
    for (size_t i = n; i-- > 0; v >>= 8)
        p[i] = (u8)v;
}

/* Bytes of a number of the type; 0 for a string or an unknown type. */
static size_t numberWidth(u32 type)
{
    switch (type) {
    case ATTR_UINT8:
    case ATTR_INT8:
    case ATTR_BOOLEAN:
        return 1;
    case ATTR_UINT16:
    case ATTR_INT16:
        return 2;
    case ATTR_UINT32:
    case ATTR_INT32:
        return 4;
    case ATTR_UINT64:
    case ATTR_INT64:
        return 8;
    default:
        return 0;
    }
}

void attrListInit(AttrList *list)
{
    memset(list, 0, sizeof *list);
}

void attrValueFree(AttrValue *value)
{
    free(value->string);
    // Nulling lets the slot be freed again or refilled by a parse or setter without a second free
    // of the same pointer.
    value->string = nullptr;
}

void attrListFree(AttrList *list)
{
    for (u32 i = 0; i < list->count; i++) {
        free(list->names[i]);
        attrValueFree(&list->values[i]);
    }
    free(list->names);
    free(list->values);
    // Zeroes the pointers, count and capacity, so the list can be reused or freed again.
    attrListInit(list);
}

// Returns the bytes consumed, or 0 on short input, an oversized string or a failed allocation; on
// 0 the slot keeps its old value.
size_t attrValueParse(AttrValue *slot, const u8 *bytes, size_t n)
{
    if (n < 4)
        return 0;
    u32 type = (u32)getBE(bytes, 4);
    if (type == ATTR_STRING) {
        if (n < 8)
            return 0;
        u64 len = getBE(bytes + 4, 4);
        // Comparing against n - 8 rather than computing 8 + len avoids overflow; n >= 8 is already
        // known here.
        if (len > n - 8)
            return 0;
        char *s = (char *)allocInstance(len + 1, "attribute string");
        if (!s)
            return 0;
        memcpy(s, bytes + 8, len);
        s[len] = 0;
        // The old string is released only after the new one is ready, so a failure earlier leaves
        // the slot unchanged.
        attrValueFree(slot);
        slot->type = type;
        // For strings, number holds the length, which attrValueSize and attrValuePack read back.
        slot->number = len;
        slot->string = s;
        return 8 + len;
    }
    size_t w = numberWidth(type);
    if (n - 4 < w)
        return 0;
    attrValueFree(slot);
    slot->type = type;
    // A type of width 0 is kept with number 0 and consumes only its 4-byte type field.
    slot->number = w ? getBE(bytes + 4, w) : 0;
    return 4 + w;
}

// Returns the total bytes consumed, or 0 with the list emptied; bytes after the last attribute are
// not inspected, so the caller can compare the result with n.
size_t attrListParse(AttrList *list, const u8 *bytes, size_t n)
{
    if (n < 4 || n > ATTR_LIST_MAX)
        return 0;
    u32 count = (u32)getBE(bytes, 4);
    /* Every attribute takes at least 8 bytes: no count can ask for more
     * slots than the bytes could fill. */
    if (count > (n - 4) / 8)
        return 0;
    // Overwrites the list without freeing it, so any earlier contents must already be released.
    attrListInit(list);
    if (count) {
        list->names = (char **)allocZeroedInstance(sizeof(char *) * count, "attribute names");
        list->values = (AttrValue *)allocZeroedInstance(sizeof(AttrValue) * count, "attribute values");
        if (!list->names || !list->values) {
            free(list->names);
            free(list->values);
            attrListInit(list);
            return 0;
        }
    }
    // Capacity equals count, so the first setter that adds a new name grows the arrays.
    list->capacity = count;
    size_t pos = 4;
    for (u32 i = 0; i < count; i++) {
        // Counting slot i before it is filled lets attrListFree release a half-built entry; the
        // zeroed arrays make its unset name and string null.
        list->count = i + 1;  /* what is freed on failure */
        // pos never exceeds n, so n - pos cannot wrap.
        if (n - pos < 4)
            goto bad;
        u64 len = getBE(bytes + pos, 4);
        pos += 4;
        if (len > n - pos)
            goto bad;
        list->names[i] = (char *)allocInstance(len + 1, "attribute name");
        if (!list->names[i])
            goto bad;
        memcpy(list->names[i], bytes + pos, len);
        list->names[i][len] = 0;
        pos += len;
        size_t used = attrValueParse(&list->values[i], bytes + pos, n - pos);
        if (!used)
            goto bad;
        pos += used;
    }
    list->count = count;
    return pos;
bad:
    attrListFree(list);
    return 0;
}

// Linear scan that returns the first exact match, or -1; null names, possible only in a partly
// parsed list, are skipped.
int attrListFind(const AttrList *list, const char *name)
{
    for (u32 i = 0; i < list->count; i++)
        if (list->names[i] && strcmp(list->names[i], name) == 0)
            return (int)i;
    return -1;
}

u32 attrListCount(const AttrList *list)
{
    return list->count;
}

u32 attrListCapacity(const AttrList *list)
{
    return list->capacity;
}

// A name stored under a different type counts as absent, so asking for UINT32 on an INT32
// attribute fails.
static const AttrValue *findTyped(const AttrList *list, const char *name, u32 type)
{
    int i = attrListFind(list, name);
    if (i < 0 || list->values[i].type != type)
        return nullptr;
    return &list->values[i];
}

bool attrListGetString(const AttrList *list, const char *name, const char **out)
{
    const AttrValue *v = findTyped(list, name, ATTR_STRING);
    if (!v)
        return false;
    *out = v->string;
    return true;
}

// The cast keeps the low bits, so an INT8 parsed from byte FF (number 255) reads back as -1.
#define GETTER(fn, ctype, attrType)                                            \
    bool fn(const AttrList *list, const char *name, ctype *out)            \
    {                                                                      \
        const AttrValue *v = findTyped(list, name, attrType);              \
        if (!v)                                                            \
            return false;                                                  \
        *out = (ctype)v->number;                                           \
        return true;                                                       \
    }

GETTER(attrListGetBoolean, bool, ATTR_BOOLEAN)
GETTER(attrListGetUINT8, u8, ATTR_UINT8)
GETTER(attrListGetINT8, int8_t, ATTR_INT8)
GETTER(attrListGetUINT16, u16, ATTR_UINT16)
GETTER(attrListGetINT16, int16_t, ATTR_INT16)
GETTER(attrListGetUINT32, u32, ATTR_UINT32)
GETTER(attrListGetINT32, s32, ATTR_INT32)
GETTER(attrListGetUINT64, u64, ATTR_UINT64)
GETTER(attrListGetINT64, s64, ATTR_INT64)

/* The slot a setter writes: the existing one (replace) or a new one at the
 * end, the arrays grown by 4; null when the name exists and !replace. */
static AttrValue *slotFor(AttrList *list, const char *name, bool replace)
{
    int i = attrListFind(list, name);
    if (i >= 0) {
        if (!replace)
            return nullptr;
        // Replacing frees the old string; the caller then overwrites type and number.
        attrValueFree(&list->values[i]);
        return &list->values[i];
    }
    if (list->count == list->capacity) {
        u32 cap = list->capacity + 4;
        char **names = (char **)realloc(list->names, sizeof(char *) * cap);
        if (!names)
            return nullptr;
        list->names = names;
        AttrValue *values = (AttrValue *)realloc(list->values, sizeof(AttrValue) * cap);
        // If this fails, names has already moved to the larger block while capacity stays the
        // same, which leaves the list usable.
        if (!values)
            return nullptr;
        list->values = values;
        list->capacity = cap;
    }
    char *copy = strdup(name);
    if (!copy)
        return nullptr;
    list->names[list->count] = copy;
    AttrValue *v = &list->values[list->count++];
    // Zeroing clears any leftover pointer in reallocated memory, so a later attrValueFree on this
    // slot is valid.
    memset(v, 0, sizeof *v);
    return v;
}

bool attrListSetString(AttrList *list, const char *name, const char *value, bool replace)
{
    // The value is copied before a slot is taken, so a failed copy never leaves an empty new
    // entry.
    char *copy = strdup(value);
    if (!copy)
        return false;
    AttrValue *v = slotFor(list, name, replace);
    if (!v) {
        free(copy);
        return false;
    }
    v->type = ATTR_STRING;
    v->number = strlen(copy);
    v->string = copy;
    return true;
}

// Signed values are sign-extended into number: INT16 -2 becomes all ones except the last bit, and
// packing writes only its low bytes FF FE.
#define SETTER(fn, ctype, attrType)                                            \
    bool fn(AttrList *list, const char *name, ctype value, bool replace)   \
    {                                                                      \
        AttrValue *v = slotFor(list, name, replace);                       \
        if (!v)                                                            \
            return false;                                                  \
        v->type = attrType;                                                \
        v->number = (u64)value;                                            \
        return true;                                                       \
    }

SETTER(attrListSetBoolean, bool, ATTR_BOOLEAN)
SETTER(attrListSetUINT8, u8, ATTR_UINT8)
SETTER(attrListSetINT8, int8_t, ATTR_INT8)
SETTER(attrListSetUINT16, u16, ATTR_UINT16)
SETTER(attrListSetINT16, int16_t, ATTR_INT16)
SETTER(attrListSetUINT32, u32, ATTR_UINT32)
SETTER(attrListSetINT32, s32, ATTR_INT32)
SETTER(attrListSetUINT64, u64, ATTR_UINT64)
SETTER(attrListSetINT64, s64, ATTR_INT64)

size_t attrValueSize(const AttrValue *value)
{
    // Matches the wire layout: type, length and bytes for a string, or type and the number's
    // width.
    if (value->type == ATTR_STRING)
        return 8 + value->number;
    return 4 + numberWidth(value->type);
}

size_t attrListSize(const AttrList *list)
{
    size_t n = 4;
    for (u32 i = 0; i < list->count; i++)
        n += 4 + strlen(list->names[i]) + attrValueSize(&list->values[i]);
    return n;
}

size_t attrValuePack(const AttrValue *value, u8 *out, size_t room)
{
    size_t need = attrValueSize(value);
    // Values of a non-string type with no width are refused, so such an entry makes the pack
    // return 0.
    if (need > room || (value->type != ATTR_STRING && numberWidth(value->type) == 0))
        return 0;
    putBE(out, value->type, 4);
    if (value->type == ATTR_STRING) {
        putBE(out + 4, value->number, 4);
        memcpy(out + 8, value->string, value->number);
    } else {
        putBE(out + 4, value->number, numberWidth(value->type));
    }
    return need;
}

// Returns the bytes written, or 0 if room is too small, in which case out may hold a partial
// write; attrListSize gives the exact room needed.
size_t attrListPack(const AttrList *list, u8 *out, size_t room)
{
    if (room < 4)
        return 0;
    putBE(out, list->count, 4);
    size_t pos = 4;
    for (u32 i = 0; i < list->count; i++) {
        size_t len = strlen(list->names[i]);
        // pos never exceeds room, so room - pos cannot wrap.
        if (room - pos < 4 + len)
            return 0;
        putBE(out + pos, len, 4);
        memcpy(out + pos + 4, list->names[i], len);
        pos += 4 + len;
        size_t used = attrValuePack(&list->values[i], out + pos, room - pos);
        if (!used)
            return 0;
        pos += used;
    }
    return pos;
}
