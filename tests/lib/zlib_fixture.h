// The compression built-ins' tests: a page host whose registry holds the
// "zlib" table alone, an evaluation session on the calling thread, and
// helpers that call a built-in with binary, text or list arguments and give
// its value or its coded error, and that run the independent peers (the
// gzip, zip and unzip programs, Python's gzip and zipfile).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "tests/command_output.h"
#include "tests/funcs/call_builtin.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace testing_support {

// A binary value of the bytes.
inline refptr<ZenItem> BinaryValue(const std::string& bytes) {
  refptr<ZenItem> value = new ZenItem;
  value->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
  return value;
}

// The bytes of a binary or string value.
inline std::string ValueBytes(const ZenItem& value) {
  if (value.Type() == ZEN_BINARY) return std::string(value.GetBinaryData(), static_cast<size_t>(value.GetBinaryLength()));
  const GStr text = value.GetCStr();
  return std::string(text.c_str(), text.GetLength());
}

// A named parameter of a coded error as text, "<unset>" when it is absent.
inline std::string ErrorParam(GErrMsg* message, const char* name) {
  const refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

// What a Python program prints on its standard output; the program reads
// the file given as its first argument.
inline std::string PythonOutput(const std::string& program, const std::string& argument = "") {
  const TempDir dir("fennor_py_");
  WriteFile(dir / "run.py", program);
  return ProgramOutput({"/usr/bin/python3", dir / "run.py", argument});
}

class ZlibFuncTest : public ::testing::Test {
 protected:
  ZlibFuncTest() : host_(kZlibFunctions) {}

  // The value of name called with the arguments; a failure is a test
  // failure (and gives undef).
  refptr<ZenItem> Call(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    refptr<ZenItem> result = new ZenItem;
    if (const refptr<GErrMsg> failure = Run(name, arguments, *result))
      ADD_FAILURE() << name << " failed: " << failure->GetCode().c_str() << " " << failure->GetText().c_str();
    return result;
  }

  // The coded error of name called with the arguments, null when it
  // succeeds.
  refptr<GErrMsg> Failure(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem result;
    return Run(name, arguments, result);
  }

 private:
  refptr<GErrMsg> Run(const char* name, const std::vector<refptr<ZenItem>>& arguments, ZenItem& result) {
    return CallCatchingError(*host_.ZenFuncPtr(), name, arguments, result);
  }

  ZEvalHost host_;
  ZEvalSession session_;
};

}  // namespace testing_support
