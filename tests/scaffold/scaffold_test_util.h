#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kep/scaffold/answers.h"

namespace kep::scaffold::testing {

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fully answered TypeScript project with its own database and a migration command.
inline Answers fullAnswers() {
  Answers a;
  a.Name = "Shop";
  a.Description = "An online shop for independent bakers.";
  a.InScope = {"a product catalogue", "checkout with cards"};
  a.OutOfScope = {"refunds"};
  a.Stack = Stack{"custom", "TypeScript (Node)", "Fastify", "React + Vite", "PostgreSQL + node-pg-migrate", "Clerk",
                  "Vitest", "pnpm", {"money is integer cents"}};
  a.CheckCmd = "pnpm check";
  a.RunCmds = {"pnpm dev", "pnpm dev:web"};
  a.MigrateCmd = "pnpm db:up";
  a.Rules = {"never log card numbers"};
  a.PRCap = 250;
  a.NeedsDB = true;
  a.GitHubRepo = "acme/shop";
  a.MaxParallel = 2;
  return a;
}

}  // namespace kep::scaffold::testing
