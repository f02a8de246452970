// A loopback stand-in for the service's gateway, for the main job and its end-to-end test:
// it listens on 127.0.0.1, challenges the node, checks its signed connect, sends a few
// invocations of the domains that work on this machine, prints each answer and waits for the
// node to disconnect. The exit status is 0 only when every step went as a gateway expects.
// Given a scene folder, it also lays out a desktop with a sign-up form in a real child
// application and plays an agent's computer-use round trip over it: observe, find the field,
// type into it, find and click the button, verify the label it changed.

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "tests/support/signup_form_scene.hpp"
#include "tests/support/websocket/ws_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace enc = pelto::encoding;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kProtocol = 4;
constexpr std::string_view kHelloText = "Hello from the simulated gateway's test folder.\n";
// How far the node's signing time may lie from this clock.
constexpr std::int64_t kSignedAtSkewMs = 5 * 60 * 1000;

struct Options {
  fs::path files;
  fs::path url_file;
  fs::path answered_file;
  // The simulated desktop's folder and the program its application runs; empty: no computer use.
  fs::path scene;
  fs::path scene_app;
  std::string token;
  std::chrono::milliseconds connect_wait = 30s;
  std::chrono::milliseconds answer_wait = 15s;
  std::chrono::milliseconds disconnect_wait = 20s;
};

void say(std::string_view line) { std::cout << "gateway | " << line << std::endl; }

int fail(std::string_view why) {
  std::cout << "gateway | FAILED: " << why << std::endl;
  return 1;
}

std::string shorten(std::string text, std::size_t max = 160) {
  if (text.size() > max) text = text.substr(0, max) + "...";
  return text;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--files") {
      o.files = value;
    } else if (key == "--url-file") {
      o.url_file = value;
    } else if (key == "--answered-file") {
      o.answered_file = value;
    } else if (key == "--token") {
      o.token = value;
    } else if (key == "--scene") {
      o.scene = value;
    } else if (key == "--scene-app") {
      o.scene_app = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.files.empty() || o.url_file.empty() || o.token.empty() ||
      o.scene.empty() != o.scene_app.empty())
    return std::nullopt;
  return o;
}

bool write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Replaced atomically, so a reader never sees half of it.
  return pelto::files::write_atomic(path, text, 0644).has_value();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ed25519_verifies(std::string_view public_key, std::string_view message,
                      std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The gateway's checks of a connect request; the error names the first that failed.
std::optional<std::string> check_connect(const json& params, const std::string& nonce,
                                         const Options& options) {
  if (!params.is_object()) return "connect params are not an object";
  if (params.value("minProtocol", 0u) > kProtocol || params.value("maxProtocol", 0u) < kProtocol) {
    return "the node does not speak protocol " + std::to_string(kProtocol);
  }
  const json client = params.value("client", json::object());
  const std::string role = text_at(params, "role");
  if (role != "node" || text_at(client, "mode") != role)
    return "expected the role and mode \"node\"";
  if (text_at(params.value("auth", json::object()), "token") != options.token) return "wrong token";
  const json device = params.value("device", json::object());
  if (!device.is_object() || device.empty()) return "no signed device identity";
  auto public_key = enc::base64url_decode(text_at(device, "publicKey"));
  auto signature = enc::base64url_decode(text_at(device, "signature"));
  if (!public_key || public_key->size() != 32)
    return "the device public key is not 32 base64url bytes";
  if (!signature || signature->size() != 64)
    return "the device signature is not 64 base64url bytes";
  const std::string device_id = text_at(device, "id");
  if (device_id != enc::sha256_hex(*public_key))
    return "the device id is not the SHA-256 of its public key";
  if (text_at(device, "nonce") != nonce) return "the device signed another nonce";
  if (!device.contains("signedAt") || !device["signedAt"].is_number_integer())
    return "no signing time";
  const std::int64_t signed_at = device["signedAt"].get<std::int64_t>();
  if (signed_at < wall_ms() - kSignedAtSkewMs || signed_at > wall_ms() + kSignedAtSkewMs) {
    return "the signing time is too far from this clock";
  }
  // The payload is rebuilt from what the gateway knows, not taken from the node.
  const std::string payload = "v2|" + device_id + "|" + text_at(client, "id") + "|" + role + "|" +
                              role + "||" + std::to_string(signed_at) + "|" + options.token + "|" +
                              nonce;
  if (!ed25519_verifies(*public_key, payload, *signature))
    return "the Ed25519 signature does not verify";
  return std::nullopt;
}

// The node's side of the socket, with the replies a gateway owes it for its own requests.
class Node {
 public:
  explicit Node(std::shared_ptr<pelto::test::WsPeer> peer) : peer_(std::move(peer)) {}

  // The next frame that `match` accepts; the node's own requests are answered on the way.
  std::optional<json> next(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto text =
          peer_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!text) {
        if (peer_->closed()) return std::nullopt;
        continue;
      }
      json frame = json::parse(*text, nullptr, false);
      if (!frame.is_object()) continue;
      if (match(frame)) return frame;
      if (frame.value("type", "") == "req") answer_request(frame);
    }
    return std::nullopt;
  }

  void send(const json& frame) { peer_->send(frame.dump()); }

 private:
  void answer_request(const json& request) {
    const std::string method = text_at(request, "method");
    json payload = json::object();
    if (method == "node.list") {
      payload["nodes"] = json::array();
    } else if (method != "node.invoke.result" && method != "node.event") {
      say("the node asked " + method + "; answered with an empty result");
    }
    send(
        {{"type", "res"}, {"id", request.value("id", json())}, {"ok", true}, {"payload", payload}});
  }

  std::shared_ptr<pelto::test::WsPeer> peer_;
};

// One invocation, the answer a working node gives it, and how the answer reads.
struct Invocation {
  std::string command;
  json params;
  bool expect_ok = true;
  // An empty text when the payload (or, for a refusal, the error) is what a working node sends.
  std::function<std::string(const json&)> check;
  std::function<std::string(const json&)> describe;
  // The params made from the answers so far (an agent acting on what it saw), when set.
  std::function<json(const std::vector<json>&)> from_answers = nullptr;
  // How long the node has: an acting step waits for the user's approval too.
  std::chrono::milliseconds timeout = 10s;
};

// "name (N bytes)" or "name/" for each entry of an fs.list answer.
std::string describe_listing(const json& p) {
  std::string out;
  for (const auto& e : p.value("entries", json::array())) {
    if (!out.empty()) out += ", ";
    out += text_at(e, "name");
    out += e.value("isDir", false) ? "/" : " (" + std::to_string(e.value("size", 0u)) + " bytes)";
  }
  return out;
}

bool lists(const json& p, std::string_view name, bool dir) {
  for (const auto& e : p.value("entries", json::array())) {
    if (text_at(e, "name") == name && e.value("isDir", !dir) == dir) return true;
  }
  return false;
}

// The computer-use round trip's desktop, its application a copy of the scene program laid out
// as a bundle. The process table is the machine's: two runs at once must not see each other's
// application, whose name would then match two processes, so each run names its own.
const std::string& cu_app() {
  static const std::string name = "Signup-" + std::to_string(::getpid());
  return name;
}
constexpr double kCuScale = pelto::test::kSignupScale;
constexpr std::string_view kCuName = "Ada Lovelace";

bool write_scene(const Options& o) {
  const fs::path bundle = o.scene / (cu_app() + ".app");
  const fs::path executable = bundle / "Contents" / "MacOS" / cu_app();
  std::error_code ec;
  fs::create_directories(executable.parent_path(), ec);
  if (ec) return false;
  fs::copy_file(o.scene_app, executable, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  const json scene = pelto::test::signup_form_scene(cu_app(), executable.string(), bundle.string());
  return write_file(o.scene / "desk.json", scene.dump(2) + "\n");
}

// The first candidate of a cu_find answer.
json first_candidate(const json& p) {
  const json candidates = p.value("candidates", json::array());
  return candidates.empty() ? json::object() : candidates[0].value("element", json::object());
}

std::string found_as(const json& p, std::string_view label) {
  if (!p.value("found", false)) return "nothing found";
  return text_at(first_candidate(p), "label") == label ? "" : "found something else";
}

std::string describe_element(const json& e) {
  const json b = e.value("bounds", json::object());
  const std::string value = text_at(e, "value");
  return text_at(e, "role") + " \"" + text_at(e, "label") + "\"" +
         (value.empty() ? "" : " holding \"" + value + "\"") + " at (" +
         std::to_string(b.value("x", 0)) + ", " + std::to_string(b.value("y", 0)) + "), " +
         std::to_string(b.value("width", 0)) + " x " + std::to_string(b.value("height", 0)) +
         " points";
}

// The centre of the element the last cu_find answered, in the screen's pixels.
json centre_of_found(const std::vector<json>& answers) {
  const json b = first_candidate(answers.back()).value("bounds", json::object());
  return {{"screen",
           {{"x", kCuScale * (b.value("x", 0.0) + b.value("width", 0.0) / 2)},
            {"y", kCuScale * (b.value("y", 0.0) + b.value("height", 0.0) / 2)}}}};
}

std::string acted(const json& p) {
  return p.value("success", false) && p.contains("screenshot") ? ""
                                                               : "no success with a screenshot";
}

std::string describe_act(const json& p) {
  return "success by the " + text_at(p, "path") + " path, screenshot after it (hash " +
         text_at(p.value("screenshot", json::object()), "hash").substr(0, 12) + "...)";
}

std::string describe_verify(const json& p) {
  const json evidence = p.value("evidence", json::object());
  std::string out = "status " + text_at(p, "status");
  if (evidence.contains("changed"))
    out += evidence.value("changed", false) ? ", the screen changed" : ", no change";
  if (evidence.contains("found")) out += ", found " + describe_element(first_candidate(evidence));
  return out;
}

void add_computer_use(std::vector<Invocation>& list) {
  const std::string app = cu_app();
  list.push_back({"cu_observe",
                  {{"app", app}, {"includeOcr", false}},
                  true,
                  [](const json& p) -> std::string {
                    std::vector<std::string> labels;
                    for (const auto& e : p.value("elements", json::array()))
                      labels.push_back(text_at(e, "label"));
                    for (auto want : {"Name", "Save", "Draft"}) {
                      if (std::find(labels.begin(), labels.end(), want) == labels.end())
                        return std::string("no element ") + want;
                    }
                    return text_at(p.value("screenshot", json::object()), "hash").empty()
                               ? "no screenshot"
                               : "";
                  },
                  [](const json& p) {
                    std::string out;
                    for (const auto& e : p.value("elements", json::array())) {
                      out += out.empty() ? "" : ", ";
                      out += text_at(e, "role") + " \"" + text_at(e, "label") + "\"";
                    }
                    const json shot = p.value("screenshot", json::object());
                    return out + "; screenshot " + std::to_string(shot.value("originalWidth", 0)) +
                           " x " + std::to_string(shot.value("originalHeight", 0)) + " (hash " +
                           text_at(shot, "hash").substr(0, 12) + "...)";
                  }});
  const auto find = [&](std::string label) {
    return Invocation{"cu_find",
                      {{"query", label}, {"app", app}},
                      true,
                      [label](const json& p) { return found_as(p, label); },
                      [](const json& p) { return describe_element(first_candidate(p)); }};
  };
  const auto verify = [](json params) {
    return Invocation{"cu_verify", std::move(params), true,
                      [](const json& p) -> std::string {
                        return text_at(p, "status") == "verified" ? "" : "not verified";
                      },
                      describe_verify};
  };
  list.push_back(find("Name"));
  Invocation type{"cu_act", json::object(), true, acted, describe_act};
  type.from_answers = [app](const std::vector<json>& answers) {
    return json{{"act", "type"},
                {"text", kCuName},
                {"app", app},
                {"coordinates", centre_of_found(answers)}};
  };
  type.timeout = 40s;
  list.push_back(type);
  Invocation typed = verify({{"query", kCuName}, {"timeoutMs", 0}});
  typed.check = [](const json& p) -> std::string {
    const json e = first_candidate(p.value("evidence", json::object()));
    return text_at(p, "status") == "verified" && text_at(e, "label") == "Name" &&
                   text_at(e, "value") == kCuName
               ? ""
               : "the name field does not hold the typed name";
  };
  list.push_back(typed);
  list.push_back(find("Save"));
  Invocation click{"cu_act", json::object(), true, acted, describe_act};
  click.from_answers = [app](const std::vector<json>& answers) {
    return json{{"act", "click"}, {"app", app}, {"coordinates", centre_of_found(answers)}};
  };
  click.timeout = 40s;
  list.push_back(click);
  list.push_back(verify({{"query", "Saved"}, {"timeoutMs", 0}}));
  // The screen against the first observation's screenshot.
  Invocation changed = verify(json::object());
  changed.from_answers = [](const std::vector<json>& answers) {
    for (const auto& a : answers) {
      if (a.contains("elements") && a.contains("screenshot"))
        return json{{"previousObservationHash", text_at(a["screenshot"], "hash")},
                    {"timeoutMs", 0}};
    }
    return json{{"timeoutMs", 0}};
  };
  list.push_back(changed);
}

std::vector<Invocation> invocations(const Options& o) {
  const std::string files = o.files.string();
  const std::string hello = (o.files / "hello.txt").string();
  std::vector<Invocation> list;
  list.push_back(
      {"system.which",
       {{"bins", {"sh", "ls", "no-such-program-here"}}},
       true,
       [](const json& p) -> std::string {
         const json paths = p.value("paths", json::object());
         if (!paths.contains("sh") || !paths["sh"].is_string()) return "sh was not found";
         if (!paths.contains("no-such-program-here") || !paths["no-such-program-here"].is_null()) {
           return "a missing program was reported as found";
         }
         return {};
       },
       [](const json& p) {
         std::string out;
         const json paths = p.value("paths", json::object());
         for (const auto& [name, path] : paths.items()) {
           if (!out.empty()) out += ", ";
           out += name + " -> " + (path.is_string() ? path.get<std::string>() : "not found");
         }
         return out;
       }});
  list.push_back({"system.env", json::object(), true,
                  // The shell is empty where the node's environment sets no SHELL (CI runners).
                  [](const json& p) -> std::string {
                    return text_at(p, "os").empty() || !p.contains("shell") ||
                                   !p["shell"].is_string()
                               ? "no os, or no shell text"
                               : "";
                  },
                  [](const json& p) {
                    return "os " + text_at(p, "os") + ", arch " + text_at(p, "arch") + ", shell " +
                           text_at(p, "shell") + ", home " + text_at(p, "home");
                  }});
  list.push_back({"fs.list",
                  {{"path", files}},
                  true,
                  [](const json& p) -> std::string {
                    return lists(p, "hello.txt", false) && lists(p, "notes", true)
                               ? ""
                               : "hello.txt or notes/ missing";
                  },
                  describe_listing});
  list.push_back({"fs.stat",
                  {{"path", hello}},
                  true,
                  [](const json& p) -> std::string {
                    return p.value("isFile", false) && p.value("size", 0u) == kHelloText.size()
                               ? ""
                               : "not a file of " + std::to_string(kHelloText.size()) + " bytes";
                  },
                  [](const json& p) {
                    return std::string(p.value("isFile", false) ? "a file" : "not a file") +
                           " of " + std::to_string(p.value("size", 0u)) + " bytes" +
                           (p.value("readonly", false) ? ", read-only" : ", writable");
                  }});
  list.push_back({"fs.read",
                  {{"path", hello}},
                  true,
                  [](const json& p) -> std::string {
                    return text_at(p, "content") == kHelloText ? ""
                                                               : "the content is not the file's";
                  },
                  [](const json& p) { return json(text_at(p, "content")).dump(); }});
  // Outside the allowed folder: a working node refuses.
  list.push_back(
      {"fs.read",
       {{"path", "/etc/hostname"}},
       false,
       [](const json& e) -> std::string { return e.is_object() ? "" : "no error object"; },
       [](const json& e) { return text_at(e, "code") + ": " + text_at(e, "message"); }});
  if (!o.scene.empty()) add_computer_use(list);
  return list;
}

int run(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.files / "notes", ec);
  if (ec || !write_file(o.files / "hello.txt", kHelloText) ||
      !write_file(o.files / "notes" / "todo.md", "- answer the gateway\n")) {
    return fail("cannot fill " + o.files.string());
  }
  if (!o.scene.empty() && !write_scene(o))
    return fail("cannot lay out the desktop in " + o.scene.string());

  pelto::test::WsServer server;
  const std::string url = server.url("/");
  if (!write_file(o.url_file, url)) return fail("cannot write " + o.url_file.string());
  say("listening on " + url + ", waiting for a node");

  auto peer = server.accept(o.connect_wait);
  if (!peer) return fail("no node connected");
  Node node(peer);
  say("a node opened a WebSocket on " + peer->request_target());

  const std::string nonce = enc::hex_encode(enc::random_bytes(16));
  node.send({{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", nonce}}}});
  auto connect = node.next(
      [](const json& f) {
        return f.value("type", "") == "req" && f.value("method", "") == "connect";
      },
      10s);
  if (!connect) return fail("no connect request after the challenge");
  const json params = connect->value("params", json::object());
  if (auto refusal = check_connect(params, nonce, o)) {
    node.send({{"type", "res"},
               {"id", (*connect)["id"]},
               {"ok", false},
               {"error", {{"message", *refusal}}}});
    return fail("connect refused: " + *refusal);
  }
  const json client = params.value("client", json::object());
  const std::string device_id = text_at(params["device"], "id");
  say("connect from \"" + text_at(client, "displayName") + "\" (client " + text_at(client, "id") +
      ", version " + text_at(client, "version") + ", role " + text_at(params, "role") +
      ", protocol " + std::to_string(kProtocol) + ", " +
      std::to_string(params.value("caps", json::array()).size()) + " capabilities, " +
      std::to_string(params.value("commands", json::array()).size()) + " commands)");
  say("device " + device_id.substr(0, 16) + "...: Ed25519 signature over the challenge verified");
  node.send({{"type", "res"},
             {"id", (*connect)["id"]},
             {"ok", true},
             {"payload", {{"type", "hello-ok"}, {"protocol", kProtocol}}}});
  say("hello-ok sent");

  const std::string node_id = text_at(client, "id");
  int failures = 0;
  int n = 0;
  const auto list = invocations(o);
  std::vector<json> answers;
  for (const auto& inv : list) {
    const std::string id = "inv-" + std::to_string(++n);
    const json params = inv.from_answers ? inv.from_answers(answers) : inv.params;
    say("-> " + inv.command + " " + params.dump());
    node.send({{"type", "event"},
               {"event", "node.invoke.request"},
               {"payload",
                {{"id", id},
                 {"nodeId", node_id},
                 {"command", inv.command},
                 {"params", params},
                 {"timeoutMs", inv.timeout.count()}}}});
    auto result = node.next(
        [&](const json& f) {
          return f.value("type", "") == "req" && f.value("method", "") == "node.invoke.result" &&
                 text_at(f.value("params", json::object()), "id") == id;
        },
        std::max(o.answer_wait, inv.timeout + 5s));
    if (!result) return fail("no answer to " + inv.command);
    node.send(
        {{"type", "res"}, {"id", (*result)["id"]}, {"ok", true}, {"payload", json::object()}});
    const json r = (*result)["params"];
    const bool ok = r.value("ok", false);
    json body;
    if (ok) {
      body = json::parse(text_at(r, "payloadJSON"), nullptr, false);
    } else {
      body = r.value("error", json());
    }
    const std::string problem =
        ok != inv.expect_ok ? std::string(ok ? "answered although it should be refused" : "refused")
                            : inv.check(body);
    if (ok == inv.expect_ok && problem.empty()) {
      say(std::string("<- ") + (ok ? "ok: " : "refused, as it should be: ") + inv.describe(body));
    } else {
      ++failures;
      say("<- UNEXPECTED (" + problem + "): " + shorten(r.dump(), 300));
    }
    answers.push_back(std::move(body));
  }
  say("all " + std::to_string(list.size()) + " invocations answered" +
      (failures ? ", " + std::to_string(failures) + " of them wrongly" : std::string()));
  if (!o.answered_file.empty() && !write_file(o.answered_file, "answered\n")) {
    return fail("cannot write " + o.answered_file.string());
  }

  say("waiting for the node to disconnect");
  node.next([](const json&) { return false; }, o.disconnect_wait);
  if (!peer->closed()) return fail("the node did not disconnect");
  say(peer->close_code() ? "the node closed the WebSocket with a close frame"
                         : "the node dropped the connection without a close frame");
  return failures ? fail(std::to_string(failures) + " wrong answers") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: " << argv[0]
              << " --files DIR --url-file FILE --token TOKEN [--answered-file FILE]"
                 " [--scene DIR --scene-app PROGRAM]\n"
                 "  Fills DIR with sample files, writes its ws:// URL to FILE, plays the gateway "
                 "for one node\n"
                 "  and writes the answered file once every invocation is answered. With a scene "
                 "folder it\n"
                 "  lays out desk.json there, an application running PROGRAM, and plays a "
                 "computer-use round trip over it.\n";
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
