// The node client library's public face: include this from other folders.
// The node's replies as a handle's lastReply holds them come first; each
// header below opens with the thread rules of its calls.
#ifndef MURK_NODELIB_MWP_H
#define MURK_NODELIB_MWP_H

#include "nodelib/editions.h"
#include "nodelib/handle.h"
#include "nodelib/insertion.h"
#include "nodelib/key_uri.h"
#include "nodelib/metadata.h"
#include "nodelib/retrieval.h"
#include "nodelib/split_insert.h"

namespace mwp {

// The node's replies, as a handle's lastReply holds them after a call that
// talked to the node; mwpReplyName gives each one's header name.
enum MwpReply : int {
  mwpReplyNone = 0,  // no reply read yet
  mwpReplyNodeHello = 1,
  mwpReplySuccess = 2,
  mwpReplyDataFound = 3,
  mwpReplyDataChunk = 4,
  mwpReplyFormatError = 5,
  mwpReplyUriError = 6,
  mwpReplyDataNotFound = 7,
  mwpReplyRouteNotFound = 8,
  mwpReplyKeyCollision = 9,
  mwpReplySizeError = 10,
  mwpReplyFailed = 11,
};

}  // namespace mwp

#endif  // MURK_NODELIB_MWP_H
