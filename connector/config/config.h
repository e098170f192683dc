#pragma once

// The process-wide configuration record. Filled once by Initialize during
// start-up and read-only afterwards, except DiscoveryID, which the
// registration task writes once (atomically) while others may read it.

#include <atomic>
#include <cstdint>
#include <string>

namespace config {

struct LogConfig {
  std::uint32_t Lvl = 4;
  std::string Path;
  bool WithResponse = false;
};

struct HttpConfig {
  std::string Host = "127.0.0.1";
  std::uint32_t Port = 6066;
  std::int64_t MaxHeaderSize = 0;  // mebibytes; 0 = the server's default of 1 MiB
  std::int64_t ReadTimeout = 0;    // seconds; 0 = no limit
};

struct RabbitMQConfig {
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string VHost;
};

struct PathConfig {
  std::string TmpStoragePath;
};

struct ModuleConfig {
  std::string BackUrl;
};

struct DiscoveryConfig {
  std::string Url;
};

struct DatabaseConfig {
  std::int64_t MaxOpenedConnections = 10;
  std::int64_t MaxIdleConnections = 10;
};

struct DebugConfig {
  bool SkipCertVerify = false;
};

struct Config {
  std::atomic<std::uint64_t> DiscoveryID{0};
  LogConfig Log;
  HttpConfig Http;
  RabbitMQConfig RabbitMQ;
  PathConfig Path;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
  DatabaseConfig Database;
  DebugConfig Debug;
};

// The process-wide record.
Config& Get();

// Sets every default into the record, then loads the configuration file at
// `path` (the default path when empty) and the environment over it.
void Initialize(const std::string& path);

}  // namespace config
