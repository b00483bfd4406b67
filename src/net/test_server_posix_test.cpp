// Fixtures of the package's tests (see test_server.h); no test cases here. POSIX sockets only:
// the fixtures stop blocked connection threads with shutdown(2).
#include "net/test_server.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tolvo::net::testing {

namespace {

using boost::system::error_code;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificado de prueba: ") + what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extensión");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "añadir extensión");
}

std::string tempFile(const std::string& content) {
  char path[] = "/tmp/tolvo-net-ca-XXXXXX";
  int fd = mkstemp(path);
  check(fd >= 0, "fichero temporal");
  ::close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TestCert makeTestCert(const std::string& altNames) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "clave");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("consola de prueba"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExt(cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), NID_subject_alt_name, altNames.c_str());
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "firma");

  TestCert out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  out.certPem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio.get());
  out.certFile = tempFile(out.certPem);
  return out;
}

const TestCert& sharedCert() {
  static const TestCert cert = makeTestCert();
  return cert;
}

// --- TcpServer ---

TcpServer::TcpServer(Handler onConnection, const std::string& address) : acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this, onConnection = std::move(onConnection)] {
    for (;;) {
      tcp::socket socket(io_);
      error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      int fd = socket.native_handle();
      live_.insert(fd);
      conns_.emplace_back([this, fd, onConnection, s = std::move(socket)]() mutable {
        try {
          onConnection(s);
        } catch (const std::exception&) {
          // The client went away in the middle; nothing to report from a fixture.
        }
        {
          std::lock_guard lock(mu_);
          live_.erase(fd);
        }
        error_code ignored;
        s.close(ignored);
      });
    }
  });
}

TcpServer::~TcpServer() {
  stop();
}

void TcpServer::stop() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    cv_.notify_all();
  }
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  error_code ignored;
  acceptor_.close(ignored);
}

void TcpServer::waitStop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

// --- TlsServer ---

TlsServer::TlsServer(const TestCert& cert, HttpHandler http, WsHandler ws)
    : TlsServer(cert, std::move(http), std::move(ws), Options{}) {}

TlsServer::TlsServer(const TestCert& cert, HttpHandler http, WsHandler ws, Options options)
    : ctx_(ssl::context::tls_server),
      http_(std::move(http)),
      ws_(std::move(ws)),
      options_(options),
      tcp_([this](tcp::socket& s) { serve(s); }, options.address) {
  ctx_.use_certificate_chain(asio::buffer(cert.certPem));
  ctx_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  if (options_.maxTlsVersion != 0) {
    SSL_CTX_set_security_level(ctx_.native_handle(), 0);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.native_handle(), options_.maxTlsVersion);
  }
}

void TlsServer::serve(tcp::socket& socket) {
  if (options_.silent) {
    waitStop();
    return;
  }
  TlsSocket stream(std::move(socket), ctx_);
  error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  HttpRequest req;
  http::read(stream, buffer, req, ec);
  if (ec) return;
  if (websocket::is_upgrade(req) && ws_) {
    ServerWs ws(stream);
    ws.accept(req, ec);
    if (ec) return;
    ws_(ws, req);
    return;
  }
  if (http_) http_(req, stream);
}

void reply(TlsSocket& stream, http::status status, const std::string& body,
           const std::string& contentType) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, contentType);
  res.set(http::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  error_code ec;
  http::write(stream, res, ec);
}

// --- ConnectProxy ---

ConnectProxy::ConnectProxy(int refuseStatus)
    : refuseStatus_(refuseStatus), tcp_([this](tcp::socket& s) { serve(s); }) {}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::string ConnectProxy::lastAuthorization() const {
  std::lock_guard lock(mu_);
  return authorization_;
}

void ConnectProxy::serve(tcp::socket& client) {
  asio::streambuf head;
  error_code ec;
  asio::read_until(client, head, "\r\n\r\n", ec);
  if (ec) return;
  std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::size_t headEnd = text.find("\r\n\r\n") + 4;
  std::string leftover = text.substr(headEnd);
  text.resize(headEnd);
  head.consume(head.size());

  std::string line = text.substr(0, text.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
  std::string auth;
  for (std::size_t pos = text.find("\r\n"); pos != std::string::npos && pos + 2 < text.size();) {
    std::size_t next = text.find("\r\n", pos + 2);
    std::string header = text.substr(pos + 2, next - pos - 2);
    const std::string key = "proxy-authorization:";
    if (header.size() > key.size() && strncasecmp(header.c_str(), key.c_str(), key.size()) == 0) {
      auth = header.substr(key.size());
      while (!auth.empty() && auth.front() == ' ') auth.erase(0, 1);
    }
    pos = next;
  }
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    authorization_ = auth;
  }
  if (method != "CONNECT") return;
  if (refuseStatus_ != 0) {
    std::string answer = "HTTP/1.1 " + std::to_string(refuseStatus_) + " Forbidden\r\n" +
                         "Content-Length: 0\r\n\r\n";
    asio::write(client, asio::buffer(answer), ec);
    return;
  }

  std::string host = target.substr(0, target.rfind(':'));
  std::string port = target.substr(target.rfind(':') + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  tcp::socket upstream(client.get_executor());
  tcp::resolver resolver(client.get_executor());
  auto addresses = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(upstream, addresses, ec);
  if (ec) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
    return;
  }
  ++tunnels_;
  asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  if (!leftover.empty()) asio::write(upstream, asio::buffer(leftover), ec);

  // Relay both ways; the first side to end ends the tunnel.
  int clientFd = client.native_handle();
  int upstreamFd = upstream.native_handle();
  auto pipe = [](int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  };
  std::thread up([&] { pipe(clientFd, upstreamFd); });
  pipe(upstreamFd, clientFd);
  up.join();
}

// --- RefusedPort ---

RefusedPort::RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

}  // namespace tolvo::net::testing
