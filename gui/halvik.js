// The pages' side of the GUI bridge: one WebSocket to the station.
//
//   halvik.call("pass_freq").then(freq => ...)   // a promise of the result
//   halvik.onStatusLine(line => ...)            // lines the station pushes
//   halvik.onConnection(up => ...)              // true when connected
//
// A call made while the station is away waits for the connection (the page
// reconnects by itself after a station restart); a call that fails, or whose
// connection breaks, is rejected with an Error, never left hanging.
"use strict";

const halvik = (() => {
  const pageName = location.pathname.split("/").pop() || "index.html";
  const callTimeoutMs = 180000;  // a mail with its retries may take minutes
  let socket = null;
  let connected = false;
  let nextId = 1;
  let retryMs = 500;
  const pending = new Map();   // id -> {resolve, reject, timer}
  const waiting = [];          // messages queued while not connected
  const statusHandlers = [];
  const connectionHandlers = [];
  const statusBacklog = [];

  function setConnected(up) {
    if (connected === up) return;
    connected = up;
    for (const handler of connectionHandlers) handler(up);
  }

  function failAll(reason) {
    for (const [id, entry] of pending) {
      clearTimeout(entry.timer);
      entry.reject(new Error(reason));
    }
    pending.clear();
  }

  function connect() {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host +
        "/bridge?page=" + encodeURIComponent(pageName);
    socket = new WebSocket(url);
    socket.onopen = () => {
      retryMs = 500;
      setConnected(true);
      while (waiting.length) socket.send(waiting.shift());
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message.call === "write_status_line") {
        const line = (message.args || [""])[0];
        if (statusHandlers.length === 0) statusBacklog.push(line);
        for (const handler of statusHandlers) handler(line);
        return;
      }
      const entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      clearTimeout(entry.timer);
      if ("error" in message) entry.reject(new Error(message.error));
      else entry.resolve(message.result);
    };
    socket.onclose = () => {
      setConnected(false);
      failAll("the connection to the station was lost");
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    };
  }

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const text = JSON.stringify({id, call: name, args});
      const timer = setTimeout(() => {
        if (pending.delete(id)) reject(new Error(name + ": no answer from the station"));
      }, callTimeoutMs);
      pending.set(id, {resolve, reject, timer});
      if (connected && socket.readyState === WebSocket.OPEN) socket.send(text);
      else waiting.push(text);
    });
  }

  function onStatusLine(handler) {
    statusHandlers.push(handler);
    while (statusBacklog.length) handler(statusBacklog.shift());
  }

  function onConnection(handler) {
    connectionHandlers.push(handler);
    handler(connected);
  }

  // Shows the connection state and the station's name in the page's header.
  function decorate() {
    const badge = document.getElementById("connection");
    if (badge) {
      onConnection((up) => {
        badge.textContent = up ? "connected" : "station not reachable - retrying";
        badge.className = up ? "badge ok" : "badge bad";
      });
    }
  }

  connect();
  document.addEventListener("DOMContentLoaded", decorate);
  return {call, onStatusLine, onConnection, pageName};
})();

// Small helpers the pages share.
function $(id) {
  return document.getElementById(id);
}

function showError(element, error) {
  element.textContent = error instanceof Error ? error.message : String(error);
  element.className = "message bad";
}

function showOk(element, text) {
  element.textContent = text;
  element.className = "message ok";
}

// `work` made to run one call at a time: a call while it runs makes it run
// once more when it ends (a refresh asked for meanwhile), never beside it.
function oneAtATime(work) {
  let busy = false;
  let again = false;
  return async () => {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        await work();
      } while (again);
    } finally {
      busy = false;
    }
  };
}
