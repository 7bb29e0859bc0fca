// A fake of the folder checks' system for tests: folders by path with what a check of each sees.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "system/folder_trust.h"

namespace qv::helper::testing {

inline const FolderFacts kGood{true, false, true, false};

// Folders by path, with what a check of each sees; records what the helper did to them.
struct FakeFolders {
  std::map<std::string, FolderFacts> at;
  bool move_fails = false;
  std::map<std::string, int> held;  // holds alive by path
  std::vector<std::string> did, log;

  FolderPort port() {
    FolderPort p;
    p.open = [this](const std::string& path) -> qv::Result<std::optional<OpenedFolder>> {
      auto it = at.find(path);
      if (it == at.end()) return std::optional<OpenedFolder>();
      ++held[path];
      std::shared_ptr<const void> hold(nullptr, [this, path](const void*) { --held[path]; });
      return std::optional<OpenedFolder>(OpenedFolder{hold, it->second});
    };
    p.create = [this](const std::string& path, FolderKind kind) -> qv::Status {
      did.push_back((kind == FolderKind::Shared ? "make shared " : "make private ") + path);
      if (at.count(path)) return err("Cannot create a file when that file already exists. (os error 183)");
      at[path] = kGood;
      return {};
    };
    p.move_aside = [this](const std::string& path) -> qv::Result<std::string> {
      did.push_back("move " + path);
      if (move_fails) return err("Access is denied. (os error 5)");
      at[path + ".old"] = at[path];
      at.erase(path);
      return path + ".old";
    };
    p.log = [this](std::string_view m) { log.emplace_back(m); };
    return p;
  }
};

}  // namespace qv::helper::testing
