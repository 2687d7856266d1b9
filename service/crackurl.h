// crack_url: splits a destination or source URL of a section and settles
// its credentials; split_credentials: the "user:password" texts of the
// configuration.
#pragma once

#include "common/base/gstr.h"

// The parts of a URL; extra is the query with its "?".
struct CrackedUrl {
  GStr scheme;
  GStr host;
  int port = 0;
  GStr path;
  GStr extra;
  GStr user;
  GStr password;
};

// Splits text at its first colon into user (before) and password (after);
// without a colon it is all user and the password is empty.
void split_credentials(const GStr& text, GStr* user, GStr* password);

// Splits url into *parts. credentials is the section's credentials text on
// entry. A URL with a user name decides them: with a password in the URL,
// user and password are the URL's and credentials becomes "user:password";
// without one, the user part is unscrambled, becomes credentials and is
// split at its first colon. Without a user name in the URL, credentials is
// split into user and password. False when the URL cannot be split (the
// Windows error is in the last error; nothing is changed).
bool crack_url(const GStr& url, GStr* credentials, CrackedUrl* parts);
