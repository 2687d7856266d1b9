// The names scripts and stylesheets call the Request object's methods by,
// with their member ids, and the namespace URI under which stylesheets
// find the Request object. Script engines, the XSLT processor and the
// Request object's own dispatch read them from here.
#pragma once

#include <cstdint>

// The member ids of the Request object's methods, in their slot order.
enum ScriptRequestMember : int32_t {
  kRequestGetVariable = 1,
  kRequestSetVariable = 2,
  kRequestWriteText = 3,
  kRequestSleep = 4,
  kRequestIsClientConnected = 5,
  kRequestEvaluate = 6,
};

// One method of the Request object: the name scripts call it by (matched
// without regard to case), its member id and how many arguments it takes
// (the result is not one of them).
struct ScriptRequestMethod {
  const char* name;
  ScriptRequestMember id;
  uint32_t arguments;
};

inline constexpr ScriptRequestMethod kScriptRequestMethods[] = {
    {"GetVariable", kRequestGetVariable, 1},
    {"SetVariable", kRequestSetVariable, 2},
    {"WriteText", kRequestWriteText, 1},
    {"Sleep", kRequestSleep, 1},
    {"IsClientConnected", kRequestIsClientConnected, 0},
    {"Evaluate", kRequestEvaluate, 1},
};

// The name under which a zscript block's engine knows the Request object.
inline constexpr char kScriptRequestItemName[] = "Request";

// The namespace URI under which XSLT stylesheets call the Request object's
// methods as extension functions.
inline constexpr char kRequestXsltNamespace[] = "urn:fennor:request";
