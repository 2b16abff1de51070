// Base64 (RFC 4648 standard alphabet, '=' padding) for settings files that
// keep binary values such as scrambled passwords or a task's command line
// as printable text.
//
// The encoder can stop at a zero byte that begins a group of three; the
// decoder accepts only whole, correctly padded input in the standard
// alphabet (no '-', '_', blanks or line ends).
#pragma once

#include <cstddef>

// Size of the process-wide area of the static-area encoders.
inline constexpr size_t kBase64StaticSize = 3072;

// Encodes `cbData` bytes of `data` into `out` (cbOut bytes, zero-filled
// first), stopping early before a group whose first byte is 0 when
// fZeroStop is set. 1 when the text and its NUL fit; 0 when data or out is
// null, or when the text would not fit with its NUL (out is then all zeros).
[[nodiscard]] int XETOEncodingBase64Encode(const void *data, size_t cbData, char *out, size_t cbOut,
                                           int fZeroStop);

// As XETOEncodingBase64Encode into one process-wide area of 3072 bytes,
// which each call overwrites (so it holds the text of at most 2301 bytes).
// Returns the area; null when data is null or the text does not fit.
[[nodiscard]] const char *XETOEncodingBase64EncodeStatic(const void *data, size_t cbData,
                                                         int fZeroStop);
// The static-area encoder without and with the zero stop.
[[nodiscard]] const char *XETOEncodingBase64EncodeStaticAll(const void *data, size_t cbData);
[[nodiscard]] const char *XETOEncodingBase64EncodeStaticToZero(const void *data, size_t cbData);

// Decodes `cbText` characters of `text` into `out`, whose capacity *pcbOut
// gives; *pcbOut becomes the number of bytes written, also when decoding
// stops early. 1 when the whole text was decoded; 0 otherwise (bad
// character, padding before the end, a group cut short, a full output, or a
// null argument, which leaves *pcbOut unchanged). out is not NUL-terminated.
[[nodiscard]] int XETOEncodingBase64Decode(const char *text, size_t cbText, void *out,
                                           size_t *pcbOut);
