#include "kep/config/config.h"

#include "kep/base/env_file.h"

namespace kep::config {

Result<EnvMap> parseEnv(std::string_view text) { return envfile::parse(text); }

Result<EnvMap> ReadEnvFile(const std::string& path) { return envfile::read(path); }

}  // namespace kep::config
