// Request parameters the database layer reads as numbers.
#pragma once

class GRequestLink;

// The request parameter read as a decimal integer when it is set and not
// empty; else fallback (also without a request).
long RequestNumber(GRequestLink* request, const char* name, long fallback);
