// What one server start hands every runtime it tries: the resource folder and the server's
// script in it, the database, the child's search path, user, shell and private temporary
// folder. Gathered once per start, before its thread runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/panic_guard.hpp"

namespace node {

// The resource folder the window shell gave the first start.
extern panic_guard::Mutex<std::optional<std::filesystem::path>> RESOURCE_DIR;

struct StartInputs {
  std::filesystem::path resource_dir;
  std::string home;
  std::filesystem::path server_script;  // <standalone>/apps/web/server.js
  std::filesystem::path standalone;     // <resource folder>/_up_/.next/standalone
  std::string db_path;
  std::string search_path;
  std::string user;
  std::string shell;
  std::string agent_tmp;
};

// The stored resource folder, else the executable's folder (or a bundle's Resources beside it).
std::filesystem::path resolve_resource_dir();

// The inputs for the server under `resource_dir`; the script paths only (the script's presence
// is the caller's check), then `add_environment_inputs` for the rest.
StartInputs script_inputs(const std::filesystem::path& resource_dir);
// Fills in what comes from the environment and the data folder: home, search path, user, shell,
// database path and the agent's private temporary folder.
void add_environment_inputs(StartInputs& inputs);

}  // namespace node
