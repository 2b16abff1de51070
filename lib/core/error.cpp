// The error record: three process-wide values written by the two setters
// and read by the accessors. The program has one thread, so no lock.
#include "core/error.h"

namespace {
int g_code = 0;
const char *g_file = nullptr;
int g_line = 0;
}  // namespace

int CORAErrorCodeGet(void) {
    return g_code;
}
const char *CORAErrorFileGet(void) {
    return g_file;
}
int CORAErrorLineGet(void) {
    return g_line;
}

void CORAErrorCodeSet(int code) {
    g_code = code;
    g_file = nullptr;
    g_line = 0;
}

void CORAErrorSet(int code, const char *file, int line) {
    g_code = code;
    g_file = file;
    g_line = line;
}
