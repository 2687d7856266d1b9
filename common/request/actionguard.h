// The guard of the sysinfo pages' actions: a restart, an exit, flushing the
// database contexts and cancelling a thread's request. Each is carried out
// only for a POST whose form body holds the session's form token, which the
// page's form puts in a hidden field. A link, an image or a form on another
// site makes the browser send the session's cookie, but cannot read the
// token; a GET only shows the page or its form.
#pragma once

#include "common/base/gstr.h"

class GHttpRequest;
class GScope;

// The name of the hidden field that carries the token.
inline constexpr char kFormTokenField[] = "form_token";

// Adds the fields of a form body of a POST to the scope; nothing for
// another method or content type. Raises as GHttpRequest::GetPostData.
void ParseFormFields(GHttpRequest& request, GScope* scope);

// The hidden input of the form token of the request's session, for the
// page's forms of actions. Sysinfo requests skip the normal admission, so
// the session is bound from the cookie here when it is not yet. Empty for
// a request without a session that has an id: it has nothing a token could
// belong to, and cannot act.
GStr FormTokenInput(GHttpRequest& request);

// Whether the request may carry out the action it asks for: a POST of a
// session with an id whose form body holds the session's form token
// (compared in constant time).
bool MayCarryOutAction(GHttpRequest& request);
