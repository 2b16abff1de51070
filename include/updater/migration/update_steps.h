// The two step tables of the migration: the version table runs at every
// boot phase that a row names, the boot table after it. Defined in
// update_steps.cpp; the order of their rows is part of the behaviour.
#pragma once

#include "updater/migration/libconfigupdate.h"

extern const ConfigUpdateStep UpdateVersionSteps[];
extern const ConfigUpdateStep UpdateBootSteps[];
