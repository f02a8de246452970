// The preview and mini-app shells in headless Chromium. A fixture page plays the application
// page that frames them; the shells themselves come from the real page request handler.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/proxy/proxy_router.hpp"
#include "app/shell_documents/builtin_documents.hpp"
#include "common/async/runtime.hpp"
#include "platform/framework/app.hpp"
#include "platform/webview/chromium.hpp"
#include "platform/webview/devtools_client.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/peers.hpp"

namespace pelto::app::shell_documents {
namespace {

namespace fw = framework;
using webview::Json;

// The application's page request handler, answering for the loopback HTTP server.
class PageHandler {
 public:
  PageHandler() {
    state_ = ProxyState::create("http://127.0.0.1:9").value();
    handler_ = proxy::make_proxy_router({state_, tasks_, proxy::shell_builtin_documents()});
  }

  fw::SchemeResponse fetch(const std::string& uri) {
    auto done = std::make_shared<std::promise<fw::SchemeResponse>>();
    auto future = done->get_future();
    handler_(app_, fw::SchemeRequest{uri, "GET", {}, {}, "main"},
             fw::SchemeResponder([done](fw::SchemeResponse r) { done->set_value(std::move(r)); }));
    return future.get();
  }

 private:
  pelto::async::Runtime runtime_{1};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  std::shared_ptr<ProxyState> state_;
  fw::SchemeHandler handler_;
};

// Records what the shells post and offers the helpers the cases drive them with.
constexpr const char* kHarness = R"JS(
window.log = [];
window.portLog = [];
window.channels = [];
const shell = document.getElementById('shell');
window.addEventListener('message', e => { if (e.source === shell.contentWindow) log.push(e.data); });
window.waitFor = (pred, what) => new Promise((resolve, reject) => {
  const start = Date.now();
  (function poll() {
    let v; try { v = pred(); } catch (e) {}
    if (v) return resolve(v);
    if (Date.now() - start > 20000)
      return reject(new Error('timed out: ' + what + ' ' + JSON.stringify(log) + ' ' + JSON.stringify(portLog)));
    setTimeout(poll, 10);
  })();
});
window.kinds = () => log.map(m => m.type.slice(m.type.lastIndexOf(':') + 1));
window.count = kind => kinds().filter(k => k === kind).length;
)JS";

constexpr const char* kPreviewHost = R"JS(
window.render = (sequence, requestId, html) => shell.contentWindow.postMessage(
  {type: 'pelto:html-preview:render', protocol: 1, requestId, sequence, html}, '*');
window.content = () => shell.contentDocument.querySelector('iframe');
window.scale = () => Number(/scale\(([^)]+)\)/.exec(content().style.transform)[1]);
window.shellBackground = () => shell.contentDocument.body.style.background;
// The forwarding page below posts to the shell whatever it is sent, as its content frame.
window.viaContent = message => shell.contentWindow.frames[0].postMessage(message, '*');
)JS";

// Content that relays window messages to the preview shell, so a case can send size reports
// from the current content frame.
constexpr const char* kRelayContent =
    "<body style=\"margin:0;background:#123456\"><p>relay</p><script>"
    "addEventListener('message', e => parent.postMessage(e.data, '*'));</script></body>";

constexpr const char* kRuntimeHost = R"JS(
window.newPort = () => {
  const channel = new MessageChannel();
  const index = channels.length;
  channels.push(channel);
  channel.port1.onmessage = e => {
    portLog.push({port: index, data: e.data});
    const d = e.data;
    if (d && d.type === 'pelto-app:request')
      channel.port1.postMessage({type: 'pelto-app:response', id: d.id, ok: true, result: {echo: d.params}});
  };
  return channel.port2;
};
window.shellId = () => log.find(m => m.type === 'pelto-app-runtime:ready').shellId;
window.render = (requestId, html, csp, token) => shell.contentWindow.postMessage(
  {type: 'pelto-app-runtime:render', protocol: 1, shellId: shellId(), requestId, html, csp, token},
  '*', [newPort()]);
window.sendPort = requestId => shell.contentWindow.postMessage(
  {type: 'pelto-app-runtime:port', protocol: 1, shellId: shellId(), requestId}, '*', [newPort()]);
window.hostEvent = (port, event) =>
  channels[port].port1.postMessage(Object.assign({type: 'pelto-app:event'}, event));
window.requests = () => portLog.filter(p => p.data.type === 'pelto-app:request');
window.stored = key => {
  const r = requests().find(p => p.data.method === 'storage.set' && p.data.params.key === key);
  return r && r.data.params.value;
};
window.token = 'a'.repeat(16) + '0123456789abcdef';
window.policy = "default-src 'none'; script-src 'unsafe-inline'; img-src data:";
)JS";

std::string page(const std::string& frame, const std::string& script) {
  return "<!doctype html><html><body style=\"margin:0\">" + frame + "<script>" + kHarness + script +
         "</script></body></html>";
}

// A one-pixel GIF.
const std::string kPixel(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01"
    "\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

class Browser : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!webview::find_chromium()) return;
    http_ = std::make_unique<test::HttpTestServer>();
    http_->route("/preview-host",
                 {200, "text/html",
                  page("<iframe id=\"shell\" src=\"/__pelto_html_preview__\" "
                       "style=\"width:640px;height:480px;border:0;display:block\"></iframe>",
                       kPreviewHost)});
    http_->route("/runtime-host",
                 {200, "text/html",
                  page("<iframe id=\"shell\" sandbox=\"allow-scripts allow-forms allow-modals\" "
                       "src=\"/__pelto_app_runtime__\" style=\"position:fixed;left:0;top:0;"
                       "width:100%;height:100%;border:0\"></iframe>",
                       kRuntimeHost)});
    http_->route(
        "/unsandboxed-host",
        {200, "text/html",
         page("<iframe id=\"shell\" src=\"/__pelto_app_runtime__\"></iframe>",
              "window.frameLoaded = false; shell.onload = () => { frameLoaded = true; };")});
    http_->route("/pixel.gif", {200, "image/gif", kPixel});
    http_->handle([this](const test::HttpRequest& request) -> std::optional<test::HttpResponse> {
      if (!request.path.starts_with("/__pelto_")) return std::nullopt;
      auto r = handler_.fetch("app://localhost" + request.target);
      test::HttpResponse out{r.status, r.headers["content-type"], r.body, {}};
      for (const auto& [name, value] : r.headers) {
        if (name != "content-type") out.headers[name] = value;
      }
      return out;
    });

    // Every frame in one renderer, so the page's session reaches the sandboxed frames too.
    auto chromium = webview::ChromiumProcess::launch(
        {.extra_args = {
             "--disable-site-isolation-trials",
             "--disable-features=IsolateOrigins,site-per-process,IsolateSandboxedIframes",
             "--window-size=1000,700"}});
    if (!chromium) {
      launch_error_ = chromium.error().message;
      return;
    }
    chromium_ = std::move(*chromium);
    auto client = webview::DevToolsClient::connect(
        chromium_->browser_endpoint(),
        [this](const std::string& method, const Json& params, const std::string&) {
          if (method != "Runtime.exceptionThrown") return;
          std::lock_guard lock(mu_);
          exceptions_.push_back(params.dump());
        });
    if (!client) {
      launch_error_ = client.error().message;
      return;
    }
    client_ = *client;
    auto target = client_->call_sync("Target.createTarget", {{"url", "about:blank"}});
    auto attached = client_->call_sync(
        "Target.attachToTarget", {{"targetId", target.value()["targetId"]}, {"flatten", true}});
    session_ = attached.value()["sessionId"].get<std::string>();
    call("Page.enable");
    call("Runtime.enable");
    call("Emulation.setDeviceMetricsOverride",
         {{"width", 1000}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}});
    // The bridge reads its clock through the prototype; this moves every frame's clock on
    // demand, so a minute passes without waiting for it.
    call("Page.addScriptToEvaluateOnNewDocument",
         {{"source",
           "(() => { const real = Performance.prototype.now; let skew = 0;"
           "Performance.prototype.now = function () { return Reflect.apply(real, this, []) + skew; "
           "};"
           "Object.defineProperty(window, '__clock', {value: {advance(ms) { skew += ms; }}}); "
           "})();"}});
  }

  void TearDown() override {
    if (client_) client_->close();
    client_.reset();
    if (chromium_) chromium_->stop();
    chromium_.reset();
    http_.reset();
  }

  bool ready() const { return client_ != nullptr; }
  const std::string& launch_error() const { return launch_error_; }
  test::HttpTestServer& http() { return *http_; }
  PageHandler& handler() { return handler_; }

  Json call(const std::string& method, Json params = Json::object()) {
    auto r = client_->call_sync(method, std::move(params), session_);
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }

  // Evaluates in the top page, awaiting a promise; a thrown error fails the case.
  Json eval(const std::string& expression) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (r.contains("exceptionDetails")) {
      ADD_FAILURE() << "page error: " << r["exceptionDetails"].dump();
      return Json();
    }
    return r["result"].value("value", Json());
  }

  void open(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      exceptions_.clear();
    }
    call("Page.navigate", {{"url", http_->url(path)}});
    eval(
        "new Promise(r => { const check = () => document.readyState === 'complete'"
        " && location.pathname === '" +
        path + "' ? r(true) : setTimeout(check, 10); check(); })");
  }

  void click(int x, int y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      call("Input.dispatchMouseEvent",
           {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    }
  }

  std::vector<std::string> exceptions() {
    std::lock_guard lock(mu_);
    return exceptions_;
  }

 private:
  PageHandler handler_;
  std::unique_ptr<test::HttpTestServer> http_;
  std::unique_ptr<webview::ChromiumProcess> chromium_;
  std::shared_ptr<webview::DevToolsClient> client_;
  std::string session_;
  std::string launch_error_;
  std::mutex mu_;
  std::vector<std::string> exceptions_;
};

Browser* browser = nullptr;

class ShellDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(webview::find_chromium().has_value(), "chromium");
    ASSERT_TRUE(browser->ready()) << browser->launch_error();
  }
  Json eval(const std::string& expression) { return browser->eval(expression); }
};

TEST(ShellDocumentResponses, BothPathsAnswerWithTheThreeHeadersAndTheDocument) {
  PageHandler handler;
  for (auto [path, document] : {std::pair{proxy::kHtmlPreviewPath, html_preview_document()},
                                std::pair{proxy::kAppRuntimePath, app_runtime_document()}}) {
    auto r = handler.fetch("app://localhost" + std::string(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers, (fw::Headers{{"cache-control", "no-store"},
                                      {"content-type", "text/html; charset=utf-8"},
                                      {"x-content-type-options", "nosniff"}}))
        << path;
    EXPECT_EQ(r.body, document) << path;
    // One inline script and nothing fetched from elsewhere.
    EXPECT_EQ(r.body.find("src=\""), std::string::npos) << path;
    std::regex script_open("<script");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), script_open),
                            std::sregex_iterator()),
              1)
        << path;
  }
}

TEST_F(ShellDocuments, PreviewAnswersRendersBySequenceAndIgnoresLegacyAfterModern) {
  browser->open("/preview-host");
  auto ready = eval("waitFor(() => log[0], 'ready').then(m => m)");
  EXPECT_EQ(ready["type"], "pelto:html-preview:ready");
  EXPECT_EQ(ready["protocol"], 1);
  EXPECT_TRUE(std::regex_match(ready["shellId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(eval("shell.contentWindow.postMessage({type: 'pelto:html-preview:hello', protocol: 1},"
                 " '*'); waitFor(() => count('ready') === 2, 'second ready')"
                 ".then(() => log[1].shellId === log[0].shellId)"),
            true);

  const std::string marker = "previewed-text-7c1f";
  auto rendered = eval("render(5, 'a', '<p>" + marker +
                       "</p>'); waitFor(() => count('inner-loaded') === 1, 'inner-loaded')"
                       ".then(() => log.slice(2).map(m => [m.type, m.requestId, m.sequence]))");
  EXPECT_EQ(rendered, Json::parse(R"([["pelto:html-preview:received", "a", 5],
                                      ["pelto:html-preview:inner-loaded", "a", 5]])"));
  // The previewed HTML reaches the content frame by message only.
  EXPECT_EQ(
      eval("[shell.contentDocument.documentElement.outerHTML, shell.contentWindow.location.href,"
           " content().src].some(t => t.includes('" +
           marker + "'))"),
      false);

  auto repeated = eval(
      "render(3, 'b', '<p>old</p>'); render(5, 'a', '<p>again</p>');"
      "waitFor(() => count('inner-loaded') === 2, 'repeat').then(() =>"
      " log.slice(4).map(m => [m.type, m.requestId, m.sequence]))");
  EXPECT_EQ(repeated, Json::parse(R"([["pelto:html-preview:received", "a", 5],
                                      ["pelto:html-preview:inner-loaded", "a", 5]])"));

  auto legacy = eval(
      "const before = [content(), content().src];"
      "shell.contentWindow.postMessage({type: 'pelto:html-preview:render', html: '<p>legacy</p>'}, "
      "'*');"
      "shell.contentWindow.postMessage({type: 'pelto:html-preview:hello', protocol: 1}, '*');"
      "waitFor(() => count('ready') === 3, 'ready after legacy').then(() =>"
      " [content() === before[0], content().src === before[1], log.length])");
  EXPECT_EQ(legacy, Json::parse("[true, true, 7]"));
  // Messages while a modern request is current carry it.
  EXPECT_EQ(eval("[log[6].requestId, log[6].sequence]"), Json::parse(R"(["a", 5])"));
}

TEST_F(ShellDocuments, PreviewZoomsFixedWidthPagesOutAndLeavesResponsiveOnesAtTheirSize) {
  browser->open("/preview-host");
  eval("waitFor(() => count('ready'), 'ready')");
  auto slide = eval(
      "render(1, 's', '<body style=\"margin:0\"><div style=\"width:1280px;height:720px\"></div>');"
      "waitFor(() => scale() === 0.5, 'scale 0.5').then(() => [content().style.width,"
      " content().style.height])");
  EXPECT_EQ(slide, Json::parse(R"(["1280px", "960px"])"));

  auto responsive = eval(
      "render(2, 'r', '<body style=\"margin:0;background:#123456\"><div style=\"height:3000px\">"
      "tall</div>');"
      "waitFor(() => shellBackground() === 'rgb(18, 52, 86)', 'report').then(() =>"
      " [scale(), content().style.width, content().style.height])");
  EXPECT_EQ(responsive, Json::parse(R"([1, "640px", "480px"])"));
}

TEST_F(ShellDocuments, PreviewTakesSizeReportsOfTheCurrentRevisionAndOnlySafeColours) {
  browser->open("/preview-host");
  eval("waitFor(() => count('ready'), 'ready')");
  // Two renders: revision 2 is current, 1 belongs to the replaced frame.
  eval(std::string("render(1, 'x', ") + Json(kRelayContent).dump() + "); render(2, 'y', " +
       Json(kRelayContent).dump() +
       "); waitFor(() => count('inner-loaded') === 1 && shellBackground() === 'rgb(18, 52, 86)',"
       " 'first report')");
  auto history = eval(R"JS(
    window.seen = [];
    new MutationObserver(() => seen.push(shellBackground()))
      .observe(shell.contentDocument.body, {attributes: true});
    const size = (revision, backgroundColor, width = 0, overflowing = false) =>
      viaContent({type: 'pelto:html-preview:size', revision, width, overflowing, backgroundColor});
    size(1, '#abc', 1280, true);
    for (const colour of ['#abc', 'url(x)', 'rgb(1, 2, 3)', 'transparent']) size(2, colour);
    waitFor(() => shellBackground() === 'transparent', 'transparent').then(() => [scale(), seen]))JS");
  EXPECT_EQ(history,
            Json::parse(R"J([1, ["rgb(170, 187, 204)", "rgb(1, 2, 3)", "transparent"]])J"));
}

TEST_F(ShellDocuments, RuntimeOpenedDirectlyOrUnsandboxedStopsAndPostsNothing) {
  browser->open("/__pelto_app_runtime__");
  auto exceptions = browser->exceptions();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_NE(exceptions[0].find("The app runtime only runs inside the PeLto sandbox"),
            std::string::npos);

  browser->open("/unsandboxed-host");
  EXPECT_EQ(eval("waitFor(() => frameLoaded, 'frame load').then(() => log.length)"), 0);
}

TEST_F(ShellDocuments, RuntimeBuildsTheAppDocumentWithThePolicyFirst) {
  browser->open("/runtime-host");
  EXPECT_TRUE(std::regex_match(
      eval("waitFor(() => count('ready'), 'ready').then(() => shellId())").get<std::string>(),
      std::regex("[0-9a-f]{32}")));
  const std::string app =
      "\n\n  <!DOCTYPE html><html><head>"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"img-src * data:\">"
      "<title>t</title></head><body>"
      "<img id=\"a\" src=\"data:image/gif;base64,"
      "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\">"
      "<img id=\"b\" src=\"" +
      browser->http().url("/pixel.gif") +
      "\"><script>onload = () => pelto.storage.set('shape', {"
      "compat: document.compatMode, doctype: document.doctype.name,"
      "head: Array.from(document.head.children, e => [e.tagName,"
      " e.getAttribute('http-equiv') || e.getAttribute('name') ||"
      " e.getAttribute('charset') || '', e.getAttribute('content')]),"
      "scripts: document.scripts.length,"
      "images: [a.naturalWidth, b.naturalWidth]});</script></body></html>";
  auto result = eval("const app = " + Json(app).dump() +
                     ";"
                     "const csp = policy + '; x-note a&b\"c<d';"
                     "render('req-1', app, csp, token);"
                     "waitFor(() => stored('shape'), 'shape').then(shape => ({shape, csp,"
                     " kinds: kinds(), ids: log.slice(1).map(m => m.requestId),"
                     " tokens: requests().map(r => r.data.token === token)}))");
  EXPECT_EQ(result["kinds"], Json::parse(R"(["ready", "received", "loaded"])"));
  EXPECT_EQ(result["ids"], Json::parse(R"(["req-1", "req-1"])"));
  EXPECT_EQ(result["tokens"], Json::parse("[true]"));
  const auto& shape = result["shape"];
  EXPECT_EQ(shape["compat"], "CSS1Compat");
  EXPECT_EQ(shape["doctype"], "html");
  Json head = Json::array({Json::array({"META", "utf-8", nullptr}),
                           Json::array({"META", "Content-Security-Policy", result["csp"]}),
                           Json::array({"META", "referrer", "no-referrer"}),
                           Json::array({"META", "Content-Security-Policy", "img-src * data:"}),
                           Json::array({"TITLE", "", nullptr})});
  EXPECT_EQ(shape["head"], head);
  EXPECT_EQ(shape["scripts"], 1);  // the bridge's own script is gone
  // The data image passes the host's policy; the app's own wider policy cannot let the other in.
  EXPECT_EQ(shape["images"], Json::parse("[1, 0]"));
  for (const auto& target : browser->http().targets()) EXPECT_NE(target, "/pixel.gif");
}

TEST_F(ShellDocuments, RuntimeReloadedAppAsksForAPortUnlessTheHostSentOne) {
  browser->open("/runtime-host");
  auto result = eval(R"JS(
    waitFor(() => count('ready'), 'ready').then(async () => {
      render('req', "<script>pelto.data.collection('ctl').subscribe(() => location.reload());" +
             "pelto.app.info();</script>", policy, token);
      const infos = port => requests().filter(r => r.port === port && r.data.method === 'app.info');
      await waitFor(() => infos(0).length === 1, 'first load');
      hostEvent(0, {event: 'data.changed', collection: 'ctl'});
      const reconnect = await waitFor(() => log.find(m => m.type.endsWith(':reconnect')), 'reconnect');
      sendPort('req');
      await waitFor(() => infos(1).length === 1, 'second port');
      // Sent ahead of the reload: the shell hands it over without asking.
      sendPort('req');
      hostEvent(1, {event: 'data.changed', collection: 'ctl'});
      await waitFor(() => infos(2).length === 1, 'third port');
      return {reconnect: [reconnect.requestId, reconnect.shellId === shellId()],
              reconnects: count('reconnect'), loaded: count('loaded')};
    }))JS");
  EXPECT_EQ(result, Json::parse(R"({"reconnect": ["req", true], "reconnects": 1, "loaded": 3})"));
}

TEST_F(ShellDocuments, RuntimeGestureCreditLastsAMinuteAndIsUsedOnce) {
  browser->open("/runtime-host");
  eval(R"JS(waitFor(() => count('ready'), 'ready').then(() => {
      render('g', "<body style='margin:0;height:100%'><script>" +
             "pelto.data.collection('go').subscribe(e => { if (e.ms) __clock.advance(e.ms);" +
             " e.toast ? pelto.ui.toast('t') : pelto.employee.ask('q'); });</script></body>",
             policy, token);
      return waitFor(() => count('loaded'), 'loaded');
    }))JS");
  struct Step {
    bool click;
    std::string event;  // the host event's fields
    bool gesture;
  };
  const std::vector<Step> steps = {
      {true, "{ms: 59000}", true},       // within the minute
      {false, "{ms: 0}", false},         // the credit was used
      {false, "{gesture: true}", true},  // the host's gesture event restores it
      {true, "{toast: true}", false},    // other methods neither carry nor use it
      {false, "{ms: 0}", true},         {true, "{ms: 61000}", false},  // past the minute
  };
  int sent = 0;
  for (const auto& step : steps) {
    if (step.click) browser->click(200, 200);
    std::string prefix;
    if (step.event == "{gesture: true}") prefix = "hostEvent(0, {event: 'gesture'});";
    std::string fields = step.event == "{gesture: true}" ? "{ms: 0}" : step.event;
    ++sent;
    auto gesture =
        eval(prefix + "hostEvent(0, Object.assign({event: 'data.changed', collection: 'go'}, " +
             fields + ")); waitFor(() => requests().length === " + std::to_string(sent) +
             ", 'request').then(() => requests().at(-1).data.gesture)");
    EXPECT_EQ(gesture, step.gesture) << "step " << sent << " " << step.event;
  }
}

TEST_F(ShellDocuments, RuntimeHostileAppCannotReachThePortOrTheToken) {
  browser->open("/runtime-host");
  const std::string app = R"JS(<script>
    const nativeAdd = EventTarget.prototype.addEventListener;
    const found = {stolen: false, sawPortMessage: false, replacedPortPostCalled: false};
    nativeAdd.call(window, 'message', e => {
      found.sawPortMessage = true;
      if (e.ports && e.ports.length) found.stolen = true;
    }, true);
    MessagePort.prototype.postMessage = function () { found.replacedPortPostCalled = true; };
    EventTarget.prototype.addEventListener = function () { found.replacedAddCalled = true; };
    const NativePromise = Promise;
    window.Promise = function () { throw new Error('no promises'); };
    found.scripts = Array.from(document.scripts, s => s.textContent).join('\n');
    found.html = document.documentElement.outerHTML;
    try { window.pelto = 'mine'; } catch (e) {}
    try { delete window.pelto; } catch (e) {}
    found.bridgeKept = typeof pelto === 'object' && pelto.version === 1 &&
      Object.isFrozen(pelto) && Object.isFrozen(pelto.data) && Object.isFrozen(pelto.data.collection('c'));
    pelto.storage.set('first', 1).then(() => {
      pelto.storage.set('found', found);
      NativePromise.reject(new Error('late failure'));
      setTimeout(() => { throw new Error('E'.repeat(3000)); });
    });
  </script>)JS";
  auto result = eval(
      "waitFor(() => count('ready'), 'ready').then(async () => {"
      "render('h', " +
      Json(app).dump() +
      ", policy, token);"
      "const errors = () => portLog.filter(p => p.data.type === 'pelto-app:error');"
      "await waitFor(() => stored('found') && errors().length === 2, 'found');"
      "return {found: stored('found'), methods: requests().map(r => r.data.method),"
      " tokens: portLog.every(p => p.data.token === token),"
      " errors: errors().map(p => [p.data.message.length, p.data.message.slice(0, 40)])"
      "  .sort((a, b) => a[0] - b[0])};"
      "})");
  const auto& found = result["found"];
  EXPECT_EQ(found["stolen"], false);
  EXPECT_EQ(found["sawPortMessage"], false);
  EXPECT_EQ(found["replacedPortPostCalled"], false);
  EXPECT_EQ(found["bridgeKept"], true);
  const std::string token = "aaaaaaaaaaaaaaaa0123456789abcdef";
  EXPECT_EQ(found["scripts"].get<std::string>().find(token), std::string::npos);
  EXPECT_EQ(found["html"].get<std::string>().find(token), std::string::npos);
  EXPECT_EQ(result["methods"], Json::parse(R"(["storage.set", "storage.set"])"));
  EXPECT_EQ(result["tokens"], true);
  ASSERT_EQ(result["errors"].size(), 2u) << result.dump();
  EXPECT_EQ(result["errors"][0], Json::parse(R"([12, "late failure"])"));
  EXPECT_EQ(result["errors"][1][0], 2000);
  EXPECT_TRUE(result["errors"][1][1].get<std::string>().starts_with("Uncaught Error: EEE"));
}

}  // namespace
}  // namespace pelto::app::shell_documents

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelto::app::shell_documents::browser = new pelto::app::shell_documents::Browser;
  ::testing::AddGlobalTestEnvironment(pelto::app::shell_documents::browser);
  return RUN_ALL_TESTS();
}
