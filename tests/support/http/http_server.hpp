#pragma once
// Test-only: a loopback HTTP/1.1 server for fixture pages and scripted answers. Each
// connection gets its own thread and one answer (Connection: close); every request is kept
// so a test can see what a client really asked for.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelto::test {

struct HttpRequest {
  std::string method;
  std::string target;                          // as sent: path and query, still percent-encoded
  std::string path;                            // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers{};
};

class HttpTestServer {
 public:
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  HttpTestServer();  // listens on 127.0.0.1 at an ephemeral port
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string url(std::string_view path = "/") const;

  // The answer for one path (the query is ignored).
  void route(std::string path, HttpResponse response);
  // Asked first for every request; nothing falls back to the routes, then 404.
  void handle(Handler handler);

  std::vector<HttpRequest> requests() const;
  // Targets of the requests for paths other than /favicon.ico, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace pelto::test
