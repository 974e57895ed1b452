#ifndef BYTE_ARRAY_H
#define BYTE_ARRAY_H

/*
 * A counted run of bytes in a heap buffer: the carrier of every encoded
 * message. No terminator is stored or counted. The buffer always comes from
 * malloc/calloc and is released with free, because byte arrays cross the
 * plug-in boundary and each side releases blocks the other allocated.
 *
 * The record is two machine words and travels by value; copying it copies the
 * pointer, so exactly one copy may be released. len 0 and buf NULL is the
 * empty byte array (what zero-filling gives). With len 0 no byte is read and
 * buf may also be the result of a zero-byte allocation.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  size_t len;   /* number of bytes in buf */
  uint8_t* buf; /* owned: released with free_byte_array */
} byte_array_t;

/* Returns a new buffer holding src's bytes, owned by the caller; src keeps its
 * own. Stops the process if memory is exhausted. */
byte_array_t copy_byte_array(byte_array_t src);

/* Releases ba.buf (NULL accepted). The caller's record is not cleared. */
void free_byte_array(byte_array_t ba);

/* Content equality: same pointer (also both NULL) is equal, exactly one NULL is
 * not, otherwise length then bytes. Never stops. */
bool eq_byte_array(byte_array_t const* m0, byte_array_t const* m1);

/* Returns the characters of str without its terminator in a new buffer owned
 * by the caller. str must not be NULL. */
byte_array_t cp_str_to_ba(char const* str);

#ifdef __cplusplus
}
#endif

#endif
