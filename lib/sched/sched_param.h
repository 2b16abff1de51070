// The parameter table of XETO_SCHED_TASK: one row per key drives every
// conversion between a record and its text form, the defaults, the keys a
// stored section must hold and the comparison used for sorting. Only the
// scheduler's own units use it.
#pragma once

#include <cstddef>

#include "sched/sched.h"

namespace xeto::sched {

enum class ParmKind { Signed, Unsigned, Text, Enum };

struct ParmRow {
    const char *key;
    ParmKind kind;
    size_t offset;  // of the field in XETO_SCHED_TASK
    size_t size;    // of the field
    bool stored;    // written to and read from the store
    bool required;  // a stored section must hold it
    const char *def;
    const char *const *names;  // enumeration names by value
    int nNames;
};

// The rows in table order, and their number.
const ParmRow *ParmTable(size_t *pCount);
// The row of `key`; null when the table has none.
const ParmRow *ParmFind(const char *key);
// <0, 0, >0 as the row's comparison orders the two records' fields.
int ParmCompare(const ParmRow &row, const XETO_SCHED_TASK *a, const XETO_SCHED_TASK *b);

}  // namespace xeto::sched
