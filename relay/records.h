// The connection records of the proxy server: the chain of every record not
// yet released and the sweep that releases finished ones, together with the
// rule-file versions no running connection still uses (the filters release
// those; the sweep tells them which are in use).
//
// Threads: only the accept thread changes the chain and runs the sweep.
#ifndef MURK_RELAY_RECORDS_H
#define MURK_RELAY_RECORDS_H

#include "request/parsers.h"

// Every record not yet released, newest first, behind this sentinel (never a
// real connection).
extern connection_state client_list;

// Releases the records of finished connections (active 0) from client_list,
// then the superseded rule-file versions no active record refers to.
void sweep_records();

#endif  // MURK_RELAY_RECORDS_H
