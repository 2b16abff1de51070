// Migration steps whose conversions have not been written yet. Each one
// does nothing and reports success, so that the tables already run in their
// final order; a step moves out of this unit, into its group's unit, only
// when its conversion is built and tested. One placeholder per line, always
// in the form below, so that what is still missing can be found with grep.
#include "updater/migration/steps.h"

// clang-format off
// clang-format on
