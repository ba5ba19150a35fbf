// The page's entry: wires the controls, the views and the event channel to
// the state in store.js.

import { api, connectEvents } from "./api.js";
import * as store from "./store.js";
import { createList } from "./list.js";
import { createTotals } from "./totals.js";
import { createCompare } from "./compare.js";

const $ = (id) => document.getElementById(id);
const state = store.state;

// ---- notices

const notice = $("notice");
let noticeTimer = 0;

function say(text, kind = "info", stay = false) {
  clearTimeout(noticeTimer);
  notice.textContent = text;
  notice.dataset.kind = kind;
  notice.hidden = false;
  if (!stay) noticeTimer = setTimeout(() => (notice.hidden = true), 6000);
}

// ---- recent paths, kept in this browser

const RECENT_KEY = "imgpress.recent";
const RECENT_MAX = 8;

function recentPaths() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((p) => typeof p === "string") : [];
  } catch {
    return [];
  }
}

function remember(paths) {
  const list = [...paths, ...recentPaths().filter((p) => !paths.includes(p))].slice(0, RECENT_MAX);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // Storage may be full or switched off; the list is a convenience.
  }
  drawRecent();
}

function drawRecent() {
  const list = recentPaths();
  const ul = $("recent-list");
  ul.replaceChildren();
  for (const path of list) {
    const li = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = path;
    button.title = `Add ${path} again`;
    button.addEventListener("click", () => include([path]));
    li.append(button);
    ul.append(li);
  }
  $("recent").hidden = list.length === 0;
}

// ---- actions

async function include(paths) {
  const button = $("add-button");
  button.disabled = true;
  try {
    const files = await api.include(paths);
    store.added(files);
    remember(paths);
    say(files.length ? `Added ${files.length} image${files.length === 1 ? "" : "s"}.`
      : "No new images there: nothing that is not listed already.");
    return true;
  } catch (err) {
    say(`Could not add: ${err.message}`, "warn");
    return false;
  } finally {
    button.disabled = false;
  }
}

const confirmDialog = $("confirm");

function ask(text, ok) {
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = ok;
  confirmDialog.returnValue = "";
  confirmDialog.showModal();
  $("confirm-cancel").focus();
  return new Promise((resolve) => {
    confirmDialog.addEventListener("close", () => resolve(confirmDialog.returnValue === "ok"), { once: true });
  });
}
$("confirm-ok").addEventListener("click", () => confirmDialog.close("ok"));
$("confirm-cancel").addEventListener("click", () => confirmDialog.close("cancel"));

async function act(action, ids, bulk) {
  if (!ids.length) return;
  const n = `${ids.length} image${ids.length === 1 ? "" : "s"}`;
  try {
    if (action === "restore") {
      if (bulk && ids.length > 1 && !(await ask(`Put the originals of ${n} back?`, `Restore ${n}`))) return;
      await api.restore(ids);
      store.markRestored(ids);
    } else if (action === "remove") {
      if (bulk && ids.length > 1 && !(await ask(`Forget ${n}? The files stay as they are.`, `Forget ${n}`))) return;
      await api.remove(ids);
      store.forgotten(ids);
    } else if (action === "compress") {
      // A compressed image is compressed again from its original.
      const compressed = ids.filter((id) => state.images.get(id)?.compressedSize != null);
      if (compressed.length) {
        await api.restore(compressed);
        store.markRestored(compressed);
      }
      await api.compress(ids);
      store.markQueued(ids);
    }
  } catch (err) {
    say(`Could not ${action === "remove" ? "forget" : action}: ${err.message}`, "warn");
  }
}

// ---- views

const compare = createCompare(document);
const list = createList({
  viewport: $("viewport"),
  rows: $("rows"),
  empty: $("empty"),
  list: $("list"),
  requestDraw: store.requestDraw,
  onAction: (action, ids) => act(action, ids, false),
  onSelect: store.setSelected,
  onOpen: (id) => {
    const image = state.images.get(id);
    if (image) compare.open(image);
  },
});
store.addView(list.render);
store.addView(createTotals(document).render);

const scopeText = $("scope");
const selectAll = $("select-all");
let firstRows = false;
let scopeVersion = -1;
store.addView((s) => {
  if (s.version === scopeVersion) return;
  scopeVersion = s.version;
  const { ids, text } = store.scope();
  scopeText.textContent = text;
  for (const b of document.querySelectorAll("[data-bulk]")) b.disabled = ids.length === 0;
  selectAll.checked = s.selected.size > 0 && s.shown.every((image) => s.selected.has(image.id));
  selectAll.indeterminate = s.selected.size > 0 && !selectAll.checked;
  if (!firstRows && s.shown.length) {
    firstRows = true;
    performance.mark("imgpress:first-rows");
  }
});

// ---- controls

$("add-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const field = $("add-paths");
  const paths = field.value.split("\n").map((p) => p.trim()).filter(Boolean);
  if (!paths.length) {
    say("Name a file or a folder first.", "warn");
    field.focus();
    return;
  }
  if (await include(paths)) field.value = "";
});
$("add-paths").addEventListener("keydown", (e) => {
  // Enter adds; Shift+Enter starts another line for another path.
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    $("add-form").requestSubmit();
  }
});
$("search").addEventListener("input", (e) => store.setQuery({ search: e.target.value }));
$("filter").addEventListener("change", (e) => store.setQuery({ filter: e.target.value }));
$("sort").addEventListener("change", (e) => store.setQuery({ sort: e.target.value }));
$("sort-dir").addEventListener("click", (e) => {
  const descending = !state.descending;
  e.target.setAttribute("aria-pressed", String(descending));
  e.target.textContent = descending ? "Descending" : "Ascending";
  store.setQuery({ descending });
});
selectAll.addEventListener("change", (e) => store.selectShown(e.target.checked));
for (const b of document.querySelectorAll("[data-bulk]")) {
  b.addEventListener("click", () => act(b.dataset.bulk, store.scope().ids, true));
}

// ---- the event channel and the list behind it

let lost = false;

async function reload() {
  store.beginReload();
  try {
    const [files, failures] = await Promise.all([api.images(), api.failures()]);
    store.reloaded(files, failures);
    return true;
  } catch (err) {
    store.reloadFailed();
    say(`Could not load the list: ${err.message}`, "warn");
    return false;
  }
}

// Recognised files report their sizes through the list, not the events: load
// it again once a burst of them is over.
let sizesTimer = 0;
store.onStaleSizes(() => {
  clearTimeout(sizesTimer);
  sizesTimer = setTimeout(reload, 300);
});

connectEvents({
  onOpen: async (again) => {
    store.setConnection("open");
    const loaded = await reload();
    if (loaded && (again || lost)) say("Reconnected to the server; the list was loaded again.");
    lost = false;
  },
  onEvent: store.queueEvent,
  onClose: (wait) => {
    store.setConnection("closed");
    lost = true;
    say(`Lost the connection to the server (it may have restarted). Reconnecting in ${Math.ceil(wait / 1000)} s…`,
      "warn", true);
  },
});

drawRecent();
store.requestDraw();
