// Decimal conversions shared by the version records and the migration engine.
#include "updater/common/number.h"

#include <cstdlib>

int32_t UPDTStrToInt32(const char *text) {
    if (text == nullptr) return 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}
