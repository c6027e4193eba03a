#pragma once

// The pipeline's rulebook in one include: names, tables, Next and CheckTransition.
#include "kep/statemachine/issue.h"
#include "kep/statemachine/names.h"
#include "kep/statemachine/next.h"
#include "kep/statemachine/tables.h"
#include "kep/statemachine/transition.h"
