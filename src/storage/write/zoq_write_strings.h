// Interning texts as string ids of the writer's file: the intern table that
// keeps each const text once (with a mirror of the const stream's bytes), the
// 64-slot cache of ephemeral texts, and the optional escaping of control
// bytes. Texts go to the writer's two compressed streams.
#pragma once

#include <cstdint>

#include "storage/common/zoq_format.h"
#include "storage/write/zoq_write_state.h"

constexpr uint32_t ZOQ_MaxInternedLength = 65535; // longer texts are cut

// The id of text in the const or ephemeral stream; NULL gives the null id.
ZOQ_StringId ZOQWrite_InternString(const char *text, bool isConst);
// Escapes the text when the writer setting asks for it, then interns it; the
// id is also stored in *out when out is not NULL.
ZOQ_StringId ZOQWrite_StringId(const char *text, bool isConst, uint64_t *out);
// Fills the escape table: 0 copy, a letter for a backslash and that letter,
// 'x' for a backslash, x and two hexadecimal digits.
void ZOQWrite_BuildEscapeTable(uint8_t table[256]);

ZOQ_StringTable *ZOQ_StringTableCreate(uint32_t slots);
void ZOQ_StringTableAdd(ZOQ_StringTable *table, const char *text, uint32_t hash, uint64_t handle);
bool ZOQ_StringTableFind(ZOQ_StringTable *table, const char *text, uint32_t hash, uint64_t *handle);
// The const text of handle: NULL for the null id; an ephemeral or unknown
// handle is fatal (exit code -1).
const char *ZOQ_StringTableText(ZOQ_StringTable *table, uint64_t handle);
void ZOQ_StringTableDestroy(ZOQ_StringTable *table); // NULL does nothing
