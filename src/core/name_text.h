#ifndef ALIGNEX_CORE_NAME_TEXT_H
#define ALIGNEX_CORE_NAME_TEXT_H

#include <cstddef>

// File names are printed as given, but for control characters: a newline in a name would
// split a table row in two, and an escape sequence would reach the user's terminal. Each
// byte of a control character (C0, DEL, and C1 as UTF-8, U+0080..U+009F) is shown as '?',
// so a shown name keeps the byte length of the name. Files are still opened and named by
// the bytes given.

// Bytes of the control character that starts at `s`, which holds `left` > 0 bytes; 0 when
// none starts there.
size_t control_length(const char* s, size_t left);

// Replaces, in the `len` bytes at `s`, every byte of a control character by '?'.
void mask_control_bytes(char* s, size_t len);

#endif
