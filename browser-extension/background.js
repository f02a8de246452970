// The companion extension's service worker: pairs with the desktop application through its
// native-messaging host, holds one WebSocket link to the application's loopback hub, answers
// its requests, forwards tab events and shows the unread badge.
"use strict";

const HOSTS = ["com.orvane.pelto.browser", "com.facetwin.extension"];
const PROTOCOL_VERSION = 1;
const PING_MS = 20000;
const RETRY_MIN_MS = 500;
const RETRY_MAX_MS = 30000;
const ANSWER_KEPT_MS = 60000;
const OPS = ["tabs", "navigate", "state", "session.end"];
const METHODS = ["runtime.capabilities", "runtime.subscribe", "runtime.unsubscribe", "notifications.show"];

let socket = null;
let stopped = false;
let retryMs = RETRY_MIN_MS;
let retryTimer = null;
let pingTimer = null;
const subscribed = new Set(["tab.updated", "tab.removed"]);
// requestId -> {cancelled, promise, answer, at}: a repeated requestId joins the run still going
// or gets its recent answer instead of running the op twice.
const runs = new Map();

async function browserId() {
  const stored = await chrome.storage.local.get("browserId");
  if (stored.browserId) return stored.browserId;
  const id = crypto.randomUUID();
  await chrome.storage.local.set({ browserId: id });
  return id;
}

function label() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const named = brands.find((b) => !/Not.A.Brand/i.test(b.brand));
  return named ? named.brand : "Chromium";
}

function askHost(host) {
  return new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(host, { type: "pair" }, (reply) => {
        resolve(chrome.runtime.lastError ? null : reply);
      });
    } catch (e) {
      resolve(null);
    }
  });
}

async function pair() {
  for (const host of HOSTS) {
    const reply = await askHost(host);
    if (reply) return reply;
  }
  return null;
}

function schedule(delay) {
  if (stopped || retryTimer) return;
  const wait = delay === undefined ? retryMs : delay;
  retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, wait);
}

function send(frame) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
}

async function connect() {
  if (stopped || socket) return;
  const reply = await pair();
  if (!reply || reply.ok !== true) {
    schedule();
    return;
  }
  const id = await browserId();
  const ws = new WebSocket(`ws://127.0.0.1:${reply.port}/browser-link`);
  socket = ws;
  ws.onopen = () => {
    retryMs = RETRY_MIN_MS;
    ws.send(JSON.stringify({
      type: "hello",
      token: reply.token,
      protocolVersion: PROTOCOL_VERSION,
      browserId: id,
      label: label(),
      extensionVersion: chrome.runtime.getManifest().version,
    }));
    pingTimer = setInterval(() => send({ type: "ping", at: Date.now() }), PING_MS);
  };
  ws.onmessage = (event) => {
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    onFrame(frame);
  };
  ws.onclose = (event) => {
    if (socket === ws) socket = null;
    clearInterval(pingTimer);
    if (event.code === 4002) {
      // Another link of this browser took over.
      stopped = true;
      return;
    }
    // 4001: the token or hello was refused; pair again at once.
    schedule(event.code === 4001 ? 0 : undefined);
  };
}

function onFrame(frame) {
  if (!frame || typeof frame !== "object") return;
  switch (frame.type) {
    case "badge":
      chrome.action.setBadgeText({ text: frame.unread > 0 ? String(frame.unread) : "" });
      break;
    case "request":
      if (frame.v === 1 && typeof frame.id === "string") {
        answerMethod(frame);
      } else if (frame.request && typeof frame.request.requestId === "string") {
        answerOp(frame.request);
      }
      break;
    case "cancel": {
      const run = runs.get(frame.requestId);
      if (run && !run.answer) run.cancelled = true;
      break;
    }
    default:
      break;
  }
}

function unsupported(kind, name) {
  return { code: "UNSUPPORTED", message: `unsupported ${kind} ${name}` };
}

function failure(e) {
  return { code: "FAILED", message: String((e && e.message) || e) };
}

function tabInfo(tab) {
  return { tabId: tab.id, windowId: tab.windowId, url: tab.url || "", title: tab.title || "",
           active: !!tab.active, status: tab.status || "" };
}

async function targetTab(request) {
  if (typeof request.tabId === "number") return chrome.tabs.get(request.tabId);
  const [active] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (active) return active;
  const [any] = await chrome.tabs.query({});
  return any;
}

function waitLoaded(tabId, budgetMs, run) {
  return new Promise((resolve, reject) => {
    const done = (fn, value) => {
      clearTimeout(timer);
      clearInterval(poll);
      chrome.tabs.onUpdated.removeListener(listener);
      fn(value);
    };
    const listener = (id, change, tab) => {
      if (id === tabId && change.status === "complete") done(resolve, tab);
    };
    const timer = setTimeout(() => done(reject, new Error("navigation did not finish in time")),
                             Math.max(1, budgetMs || 15000));
    // A cancel ends the wait; nothing is answered for it.
    const poll = setInterval(() => { if (run.cancelled) done(reject, new Error("cancelled")); }, 50);
    chrome.tabs.onUpdated.addListener(listener);
  });
}

async function runOp(request, run) {
  switch (request.op) {
    case "tabs":
      return { tabs: (await chrome.tabs.query({})).map(tabInfo) };
    case "state":
      return tabInfo(await targetTab(request));
    case "navigate": {
      if (typeof request.url !== "string") throw new Error("navigate needs a url");
      let tab = await targetTab(request);
      tab = tab ? await chrome.tabs.update(tab.id, { url: request.url })
                : await chrome.tabs.create({ url: request.url });
      const loaded = await waitLoaded(tab.id, request.budgetMs, run);
      return tabInfo(loaded);
    }
    case "session.end":
      return { ended: true };
    default:
      return undefined;
  }
}

async function answerOp(request) {
  const id = request.requestId;
  const now = Date.now();
  for (const [key, old] of runs) {
    if (old.answer && now - old.at > ANSWER_KEPT_MS) runs.delete(key);
  }
  const seen = runs.get(id);
  if (seen) {
    // A resend after a lost link: join the run or repeat its answer.
    seen.cancelled = false;
    const answer = seen.answer || (await seen.promise);
    if (answer && !seen.cancelled) send({ type: "response", response: answer });
    return;
  }
  const run = { cancelled: false, answer: null, at: 0, promise: null };
  runs.set(id, run);
  run.promise = (async () => {
    if (!OPS.includes(request.op)) {
      return { requestId: id, ok: false, error: unsupported("op", request.op) };
    }
    try {
      return { requestId: id, ok: true, result: await runOp(request, run) };
    } catch (e) {
      return { requestId: id, ok: false, error: failure(e) };
    }
  })();
  const answer = await run.promise;
  run.answer = answer;
  run.at = Date.now();
  if (!run.cancelled) send({ type: "response", response: answer });
}

async function runMethod(method, params) {
  switch (method) {
    case "runtime.capabilities":
      return { ops: OPS, methods: METHODS, events: ["tab.updated", "tab.removed"],
               extensionVersion: chrome.runtime.getManifest().version };
    case "runtime.subscribe":
    case "runtime.unsubscribe": {
      const events = Array.isArray(params && params.events) ? params.events : [];
      for (const e of events) {
        if (method === "runtime.subscribe") subscribed.add(e); else subscribed.delete(e);
      }
      return { events: [...subscribed] };
    }
    case "notifications.show": {
      const id = await chrome.notifications.create({
        type: "basic", iconUrl: "icon.png",
        title: String((params && params.title) || "Pelto"),
        message: String((params && params.message) || ""),
      });
      return { notificationId: id };
    }
    default:
      return undefined;
  }
}

async function answerMethod(frame) {
  if (!METHODS.includes(frame.method)) {
    send({ type: "response", v: 1, id: frame.id, ok: false, error: unsupported("method", frame.method) });
    return;
  }
  try {
    const result = await runMethod(frame.method, frame.params);
    send({ type: "response", v: 1, id: frame.id, ok: true, result });
  } catch (e) {
    send({ type: "response", v: 1, id: frame.id, ok: false, error: failure(e) });
  }
}

function event(name, payload) {
  if (subscribed.has(name)) send({ type: "event", v: 1, event: name, payload });
}

chrome.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (change.status === "complete") event("tab.updated", tabInfo(tab));
});
chrome.tabs.onRemoved.addListener((tabId) => event("tab.removed", { tabId }));

connect();
