#pragma once

// The process-wide configuration record. Filled once by Initialize during
// start-up and read-only afterwards, except DiscoveryID, which the
// registration task writes once (atomically) while others may read it.
//
// Each section declares its keys (the names in configuration files, and the
// source of the environment variable names, e.g. http.port is
// VANTORIX_PLUGIN_R7_HTTP_PORT).

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/config/record.h"
#include "tools/config/config_embedding.h"

namespace config {

using platform::config::Field;

struct LogConfig {
  std::uint32_t Lvl = 4;
  std::string Path;
  bool WithResponse = false;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("lvl", &LogConfig::Lvl), Field("path", &LogConfig::Path),
                           Field("with_response", &LogConfig::WithResponse));
  }
};

struct HttpConfig {
  std::string Host = "127.0.0.1";
  std::uint32_t Port = 6066;
  std::int64_t MaxHeaderSize = 0;  // mebibytes; 0 = the server's default of 1 MiB
  std::int64_t ReadTimeout = 0;    // seconds; 0 = no limit

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("host", &HttpConfig::Host), Field("port", &HttpConfig::Port),
                           Field("max_header_size", &HttpConfig::MaxHeaderSize),
                           Field("read_timeout", &HttpConfig::ReadTimeout));
  }
};

struct RabbitMQConfig {
  std::string User;
  std::string Password;  // a secret: never logged or printed (Marshal masks it)
  std::string Host;
  std::string Port;
  std::string VHost;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("user", &RabbitMQConfig::User), Field("password", &RabbitMQConfig::Password),
                           Field("host", &RabbitMQConfig::Host), Field("port", &RabbitMQConfig::Port),
                           Field("vhost", &RabbitMQConfig::VHost));
  }
};

struct PathConfig {
  std::string TmpStoragePath;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("tmp_storage", &PathConfig::TmpStoragePath));
  }
};

struct ModuleConfig {
  std::string BackUrl;

  static constexpr auto ConfigFields() { return std::make_tuple(Field("back_url", &ModuleConfig::BackUrl)); }
};

struct DiscoveryConfig {
  std::string Url;

  static constexpr auto ConfigFields() { return std::make_tuple(Field("url", &DiscoveryConfig::Url)); }
};

struct DatabaseConfig {
  std::int64_t MaxOpenedConnections = 10;
  std::int64_t MaxIdleConnections = 10;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("max_opened_connections", &DatabaseConfig::MaxOpenedConnections),
                           Field("max_idle_connections", &DatabaseConfig::MaxIdleConnections));
  }
};

struct DebugConfig {
  bool SkipCertVerify = false;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("skip_cert_verify", &DebugConfig::SkipCertVerify));
  }
};

// The embedded ConfigEmbedding loads the record (Initialize) and renders it
// (Marshal, used by the echo command).
struct Config : tools::config::ConfigEmbedding {
  std::atomic<std::uint64_t> DiscoveryID{0};
  LogConfig Log;
  HttpConfig Http;
  RabbitMQConfig RabbitMQ;
  PathConfig Path;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
  DatabaseConfig Database;
  DebugConfig Debug;

  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("DiscoveryID", &Config::DiscoveryID), Field("log", &Config::Log),
                           Field("http", &Config::Http), Field("rabbit_mq", &Config::RabbitMQ),
                           Field("path", &Config::Path), Field("module", &Config::Module),
                           Field("discovery", &Config::Discovery), Field("database", &Config::Database),
                           Field("debug", &Config::Debug));
  }
};

// The process-wide record.
Config& Get();

// Sets every default into the record, then loads the configuration file at
// `path` (DefaultConfigPath when empty) and the environment variables over it
// (tools::config::ConfigEmbedding::Init). A file that cannot be read or
// parsed is logged and the defaults stay; a value that does not convert to
// its field's type ends the process with exit status 1.
void Initialize(const std::string& path);

}  // namespace config
