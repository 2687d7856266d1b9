// The If-None-Match test of conditional GET: whether the client already
// holds one of the ETags the server knows for a resource.
#pragma once

#include "common/base/gstr.h"

// The first entry of the client's If-None-Match list that equals an entry
// of the server's ETag list as a whole; empty when none does. Both lists
// are comma-separated, blanks and tabs around an entry do not count, and
// empty entries (",", a trailing comma) never match, so a fragment of an
// ETag is no proof that the client has the content.
GStr MatchIfNoneMatch(const GStr& if_none_match, const GStr& server_etags);
