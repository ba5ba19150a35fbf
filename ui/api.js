// The server's HTTP API and its event channel. Everything here talks to the
// page's own origin, so the server's Host and Origin checks pass.

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${res.statusText}`);
  return res.json();
}

export const api = {
  images: () => request("GET", "/images").then((r) => r.files ?? []),
  failures: () => request("GET", "/failures").then((r) => r.failures ?? {}),
  include: (paths) => request("POST", "/include", { paths }).then((r) => r.files ?? []),
  compress: (ids) => request("POST", "/compress", { ids }),
  restore: (ids) => request("POST", "/restore", { ids }),
  remove: (ids) => request("POST", "/remove", { ids }),
};

export function imageURL(id, type) {
  return `/image/${encodeURIComponent(id)}/${type}`;
}

// connectEvents keeps one WebSocket on /ws open: after it closes it tries
// again after a pause that doubles from half a second up to ten, with some
// jitter so that many pages do not come back at the same instant. The
// channel is listen-only: the page never sends a message, since any message
// ends the connection.
export function connectEvents({ onOpen, onEvent, onClose }) {
  const url = `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/ws`;
  let delay = 500;
  let timer = 0;
  let opened = 0;

  function open() {
    timer = 0;
    const ws = new WebSocket(url);
    ws.onopen = () => {
      delay = 500;
      opened += 1;
      onOpen(opened > 1);
    };
    ws.onmessage = (e) => {
      let event;
      try {
        event = JSON.parse(e.data);
      } catch {
        return;
      }
      if (event && typeof event.id === "string" && typeof event.event === "string") onEvent(event);
    };
    ws.onclose = () => {
      const wait = Math.round(delay * (0.75 + Math.random() * 0.5));
      delay = Math.min(delay * 2, 10000);
      onClose(wait);
      timer = setTimeout(open, wait);
    };
  }
  open();
  // Reconnect at once when the tab comes back to the network.
  window.addEventListener("online", () => {
    if (timer) {
      clearTimeout(timer);
      open();
    }
  });
}
