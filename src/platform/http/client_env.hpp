#pragma once
// Process-wide state of the HTTP client: its settings, the proxy
// configuration read from the environment and the trust store. Each is set up
// once and only read afterwards, so loop threads share them without locks.
#include <string>

#include "platform/http/client.hpp"

namespace fd::http::detail {

// Initialises libcurl once per process.
void global_init();

// The settings given to configure_client (or the defaults), and the number
// of idle connections each loop's pool may keep.
struct Config {
  ClientSettings settings;
  long max_idle_per_loop = 100;
};
Config config();

// Proxies from the environment, read at the first call. Empty text means
// "no proxy" for that scheme.
struct ProxyConfig {
  std::string http;      // HTTP_PROXY, else http_proxy
  std::string https;     // HTTPS_PROXY, else https_proxy
  std::string no_proxy;  // NO_PROXY, else no_proxy
};
const ProxyConfig& proxy_config();

// The trusted roots as an OpenSSL X509_STORE (void* keeps OpenSSL out of this
// header), built at the first call from the system's certificate files or
// SSL_CERT_FILE / SSL_CERT_DIR. Never freed; safe to share between threads.
void* trust_store();

}  // namespace fd::http::detail
