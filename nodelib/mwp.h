// The node client library's public face: include this from other folders.
#ifndef MURK_NODELIB_MWP_H
#define MURK_NODELIB_MWP_H

#include "nodelib/handle.h"
#include "nodelib/insertion.h"
#include "nodelib/key_uri.h"
#include "nodelib/metadata.h"
#include "nodelib/retrieval.h"
#include "nodelib/split_insert.h"

#endif  // MURK_NODELIB_MWP_H
