#include "app/screenshot/overlay_page.hpp"

namespace pelto::app::screenshot {

namespace {

constexpr const char* kHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Screenshot</title>
<style>
  html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; cursor: crosshair;
               background: transparent; user-select: none; }
  #shot { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
  #shade { position: absolute; inset: 0; background: rgba(0, 0, 0, 0.3); }
  #region { position: absolute; display: none; outline: 1px solid #fff;
            box-shadow: 0 0 0 100vmax rgba(0, 0, 0, 0.3); }
</style></head>
<body><img id="shot" alt=""><div id="shade"></div><div id="region"></div>
<script src="/screenshot-selection.js"></script></body></html>
)HTML";

// The call order the selection expects: the payload, the image, ready, then submit or cancel.
constexpr const char* kScript = R"JS((async () => {
  const ipc = window.__PELTO_IPC__;
  const query = new URLSearchParams(location.search);
  const requestId = query.get("req");
  const monitorIndex = Number(query.get("mon"));
  const payload = await ipc.invoke("get_screenshot_selection_payload", { requestId, monitorIndex });
  const shot = document.getElementById("shot");
  const shade = document.getElementById("shade");
  const region = document.getElementById("region");
  shot.crossOrigin = "anonymous";
  // Waits for the load itself: decoding waits for a frame, which a page in the background
  // may never draw.
  await new Promise((loaded, failed) => {
    shot.onload = loaded;
    shot.onerror = () => failed(new Error("the monitor image did not load"));
    // The web view reaches the application's schemes as http://<scheme>.localhost.
    shot.src = payload.snapshotUrl.replace(/^pelto-snapshot:\/\/localhost\//,
                                           "http://pelto-snapshot.localhost/");
  });
  await ipc.invoke("notify_screenshot_overlay_ready", { requestId, monitorIndex });

  let start = null;
  const box = (e) => ({
    x: Math.min(start.x, e.clientX), y: Math.min(start.y, e.clientY),
    w: Math.abs(e.clientX - start.x), h: Math.abs(e.clientY - start.y),
  });
  const show = (r) => {
    shade.style.display = "none";
    Object.assign(region.style, { display: "block", left: r.x + "px", top: r.y + "px",
                                  width: r.w + "px", height: r.h + "px" });
  };
  const submit = async (r) => {
    const scale = payload.monitor.scaleFactor;
    const sx = Math.round(r.x * scale), sy = Math.round(r.y * scale);
    const sw = Math.max(1, Math.round(r.w * scale)), sh = Math.max(1, Math.round(r.h * scale));
    const canvas = document.createElement("canvas");
    canvas.width = sw;
    canvas.height = sh;
    canvas.getContext("2d").drawImage(shot, sx, sy, sw, sh, 0, 0, sw, sh);
    // Encoded at once, with no wait for an idle moment the page may not get.
    const url = canvas.toDataURL("image/png");
    const bytes = Uint8Array.from(atob(url.slice(url.indexOf(",") + 1)), (c) => c.charCodeAt(0));
    await ipc.invoke("submit_screenshot_selection", bytes, { headers: { "X-Request-Id": requestId } });
  };
  addEventListener("mousedown", (e) => { start = { x: e.clientX, y: e.clientY }; });
  addEventListener("mousemove", (e) => { if (start) show(box(e)); });
  addEventListener("mouseup", (e) => {
    if (!start) return;
    const r = box(e);
    start = null;
    if (r.w > 0 && r.h > 0) submit(r);
  });
  addEventListener("keydown", (e) => {
    if (e.key === "Escape") ipc.invoke("cancel_screenshot_selection", { requestId });
  });
  document.documentElement.dataset.selecting = "true";
})();
)JS";

}  // namespace

void install_overlay_page(framework::AssetStore& assets) {
  assets.insert("screenshot-selection.html", kHtml);
  assets.insert("screenshot-selection.js", kScript, "text/javascript");
}

}  // namespace pelto::app::screenshot
