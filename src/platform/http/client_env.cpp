#include "platform/http/client_env.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace fd::http {

namespace {

// `loop_threads` 0 means one loop per core, as the server has by default.
detail::Config make_config(const ClientSettings& settings, unsigned loop_threads) {
  if (loop_threads == 0) loop_threads = std::max(1u, std::thread::hardware_concurrency());
  detail::Config c;
  c.settings = settings;
  long total = std::max(1L, settings.max_idle_total);
  c.max_idle_per_loop = (total + loop_threads - 1) / loop_threads;  // rounded up
  return c;
}

std::mutex config_mu;
detail::Config current_config = make_config(ClientSettings{}, 0);

}  // namespace

void configure_client(const ClientSettings& settings, unsigned loop_threads) {
  detail::Config c = make_config(settings, loop_threads);
  std::lock_guard lock(config_mu);
  current_config = std::move(c);
}

namespace detail {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Config config() {
  std::lock_guard lock(config_mu);
  return current_config;
}

namespace {

// The first non-empty value of the two variables.
std::string getenv_either(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

const ProxyConfig& proxy_config() {
  static const ProxyConfig cfg = [] {
    ProxyConfig c;
    c.http = getenv_either("HTTP_PROXY", "http_proxy");
    c.https = getenv_either("HTTPS_PROXY", "https_proxy");
    c.no_proxy = getenv_either("NO_PROXY", "no_proxy");
    return c;
  }();
  return cfg;
}

namespace {

constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Adds every CERTIFICATE block of the PEM text; other blocks are skipped.
void add_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is ignored
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the data reads as an error
}

// Every file of the directory, except symbolic links to a file beside them
// (the hash links of a c_rehash'ed directory), which would only repeat it.
void add_directory(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::string data;
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find('/') ==
                       std::string_view::npos)
        continue;
    } else if (S_ISDIR(st.st_mode)) {
      continue;
    }
    if (read_file(path, data)) add_pem(store, data);
  }
}

X509_STORE* build_store() {
  X509_STORE* store = X509_STORE_new();
  std::vector<std::string> files(std::begin(kCertFiles), std::end(kCertFiles));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) files = {f};
  std::string data;
  for (const auto& f : files) {
    if (read_file(f, data)) {
      add_pem(store, data);
      break;
    }
  }
  std::vector<std::string> dirs(std::begin(kCertDirs), std::end(kCertDirs));
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    dirs.clear();
    std::string_view rest = d;
    for (;;) {
      auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : dirs)
    if (!dir.empty()) add_directory(store, dir);
  // Every certificate in the store is a trust anchor, an intermediate too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

}  // namespace

void* trust_store() {
  static X509_STORE* const store = build_store();
  return store;
}

}  // namespace detail
}  // namespace fd::http
