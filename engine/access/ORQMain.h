// The engine's start and end for a program: the data-access layer's sessions and database
// components over the storage engine's process-wide state.
//
// StartEngine, in this order: the storage engine's state (the database list with MEMORY
// and TEMP, the session component manager, the design-time flag cleared), the SQL layer
// (InstallSQLLayer), then the session list and the session "Default". StopEngine frees
// the session list (the default session; the others are deactivated and unlisted for
// their owners to free), then the storage state. A second start or stop does nothing; a
// stop then a start gives a fresh engine. Nothing here runs before main.
#pragma once

#include "engine/access/ORQBLOBStream.h"
#include "engine/access/ORQDataSet.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQTable.h"
#include "engine/access/ORQSessions.h"

namespace orq {

void StartEngine();
void StopEngine();
bool EngineStarted();

// The SQL layer's part of StartEngine, in this order: the expression factory the storage
// engine makes its default expressions with, the subquery factory (so subqueries in
// expressions run), the data statements and the definition statements. engine/sql
// defines it, so the start installs that layer without including its headers; a program
// that starts the engine links the layer through this call (a registration by a static
// initialiser would run before main, and a linker could drop it).
void InstallSQLLayer();

}  // namespace orq
