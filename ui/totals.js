// The totals view: images, compressed, failed, bytes before and after and
// the share saved, over every image the server has registered.

import { formatBytes, formatPercent } from "./format.js";

export function createTotals(doc) {
  const el = (id) => doc.getElementById(id);
  const out = {
    images: el("t-images"),
    compressed: el("t-compressed"),
    failed: el("t-failed"),
    before: el("t-before"),
    after: el("t-after"),
    saved: el("t-saved"),
    conn: el("conn"),
  };
  const connText = { connecting: "connecting", open: "live", closed: "reconnecting" };
  let last = -1;
  let lastConn = "";
  return {
    render(state) {
      if (state.connection !== lastConn) {
        lastConn = state.connection;
        out.conn.dataset.state = state.connection;
        out.conn.textContent = connText[state.connection];
      }
      if (state.version === last) return;
      last = state.version;
      const t = state.totals;
      out.images.textContent = String(t.images);
      out.compressed.textContent = String(t.compressed);
      out.failed.textContent = String(t.failed);
      out.before.textContent = formatBytes(t.before);
      out.after.textContent = formatBytes(t.after);
      out.saved.textContent = formatPercent(t.before ? (t.before - t.after) / t.before : 0);
      out.before.title = `${t.before} bytes`;
      out.after.title = `${t.after} bytes`;
    },
  };
}
