// The header rule tables and the client adder list that the connection
// handler runs the browser's and the server's header blocks through.
#ifndef MURK_RELAY_HEADER_RULES_H
#define MURK_RELAY_HEADER_RULES_H

#include "request/parsers.h"

// Rules for the browser's header lines, ended by a row with a null pattern.
extern const header_rule client_header_rules[];
// Rules for the server's response header lines.
extern const header_rule server_header_rules[];
// Adders run after the browser's lines, ended by null.
extern const header_adder client_header_adders[];
// The server side has no adders.
extern const header_adder no_header_adders[];

#endif  // MURK_RELAY_HEADER_RULES_H
