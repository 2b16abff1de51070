// Decimal text to the appliance's integers.
#pragma once

#include <cstdint>

// The C library's base-10 conversion (optional sign, leading digits; other
// text reads as 0) into 32 bits. Out-of-range text saturates as it does on
// the 32-bit appliance, also where long is 64 bits.
[[nodiscard]] int32_t UPDTStrToInt32(const char *text);
