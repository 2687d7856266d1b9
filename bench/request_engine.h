// The engine of the request benchmarks: an application folder of pages in
// a folder of the process's own, named by a registry file of the module,
// and an engine started over it that serves requests through
// ProcessRequest (without an error log; admission open wide).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/host/global.h"

namespace bench_support {

// Writes the pages (name under public/ -> text) and the registry file of the
// module, and names the file to the engines made next.
inline void WriteApplication(const std::string& module, const std::map<std::string, std::string>& pages) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fennor_bench_" + module + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "app" / "public");
  for (const auto& [name, text] : pages) std::ofstream(dir / "app" / "public" / name) << text;
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\" + module;
  std::ofstream(dir / "registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                      << key << "]\n\"source directory\"=\"" << (dir / "app").string() << "\"\n\n"
                                      << key << "\\Param]\n\"server_abuse_limit\"=\"1000000/60\"\n";
  ::setenv("FENNOR_REGISTRY", (dir / "registry.reg").c_str(), 1);
}

// Starts the engine made over the application (kept for the whole run).
inline GGlobal* StartEngine(GGlobal* engine) {
  engine->AddRef();
  engine->SetErrorLogSetting("");
  if (!engine->Init()) std::abort();
  engine->SetErrorLogSetting("");
  return engine;
}

}  // namespace bench_support
