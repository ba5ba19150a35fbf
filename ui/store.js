// The page's one state and the frame loop that draws it. Changes from events,
// answers and controls only touch the state and ask for a frame; once per
// animation frame the queued events are applied, the shown list is worked
// out again where needed, and every view draws from the state.

// Statuses of a row: waiting (registered, not compressed yet), compressing,
// saved (compressed and smaller), larger (the result was not smaller and was
// undone), failed (with a reason), original (restored from this page).
export const STATUS_TEXT = {
  waiting: "waiting",
  compressing: "compressing",
  saved: "saved",
  larger: "not smaller",
  failed: "failed",
  original: "restored",
};

const REASONS = {
  COMPRESS_LARGER: "The result was not smaller; the original was kept.",
  COMPRESS_FAILED: "A tool failed, or the file is not a PNG, JPEG or GIF.",
  COMPRESS_FILE_FAILED: "The file could not be read or backed up.",
};

export function reasonText(code) {
  return REASONS[code] ?? code;
}

export const state = {
  images: new Map(), // id -> image
  all: [], // every image, in the current sort order
  shown: [], // the images that pass the filter and the search
  sort: "name",
  descending: false,
  filter: "all",
  search: "",
  selected: new Set(),
  connection: "connecting", // connecting | open | closed
  totals: { images: 0, compressed: 0, failed: 0, before: 0, after: 0 },
  version: 0, // bumped whenever anything shown may have changed
};

let orderDirty = true; // `all` must be sorted again
let shownDirty = true; // `shown` must be filtered again
let loading = false; // a reload is in flight: events wait for it
let queued = []; // events not applied yet
const early = new Map(); // id -> events for images this page does not know yet
let frame = 0;
const views = [];

export function addView(render) {
  views.push(render);
}

export function requestDraw() {
  if (!frame) frame = requestAnimationFrame(flush);
}

function split(path) {
  const cut = path.lastIndexOf("/");
  return { name: path.slice(cut + 1), folder: cut > 0 ? path.slice(0, cut) : "/" };
}

function makeImage(entry, failure) {
  const { name, folder } = split(entry.path);
  const image = {
    id: entry.id,
    path: entry.path,
    name,
    folder,
    key: name.toLowerCase(),
    originalSize: entry.originalSize,
    compressedSize: entry.compressedSize ?? null,
    status: "waiting",
    error: "",
    running: 0, // starts minus results seen: > 0 while compressing
    v: 0, // bumped on every change, so rows redraw only what changed
  };
  if (image.compressedSize !== null) image.status = "saved";
  else if (failure === "COMPRESS_LARGER") image.status = "larger";
  else if (failure) setFailed(image, failure);
  return image;
}

let staleSizes = () => {};

// onStaleSizes names what to do when an event shows that the sizes the page
// holds are out of date (the list should be loaded again).
export function onStaleSizes(fn) {
  staleSizes = fn;
}

function setFailed(image, code) {
  image.status = code === "COMPRESS_LARGER" ? "larger" : "failed";
  image.error = code;
}

export function displayStatus(image) {
  return image.running > 0 ? "compressing" : image.status;
}

export function saving(image) {
  if (image.compressedSize === null || !image.originalSize) return null;
  return (image.originalSize - image.compressedSize) / image.originalSize;
}

function changed(image) {
  image.v += 1;
  shownDirty = true;
  if (state.sort === "saving") orderDirty = true;
}

function applyEvent(e) {
  const image = state.images.get(e.id);
  if (!image) {
    if (!early.has(e.id)) early.set(e.id, []);
    early.get(e.id).push(e);
    return;
  }
  switch (e.event) {
    case "COMPRESS_START":
      image.running += 1;
      break;
    case "COMPRESS_SUCCESS":
      image.running -= 1;
      // A file compressed in an earlier run is recognised, not compressed
      // again: its true original size is known to the server alone.
      if (image.originalSize && e.compressedSize >= image.originalSize) staleSizes();
      image.compressedSize = e.compressedSize;
      image.status = "saved";
      image.error = "";
      break;
    case "COMPRESS_FAILED":
      image.running -= 1;
      // A compressed image asked to compress again fails ("already
      // compressed") and stays compressed.
      if (image.compressedSize === null) setFailed(image, e.error);
      break;
    default:
      return;
  }
  changed(image);
}

function flush() {
  frame = 0;
  const started = performance.now();
  const events = loading ? 0 : queued.length;
  if (!loading && queued.length) {
    for (const e of queued) applyEvent(e);
    queued = [];
  }
  if (orderDirty) sortAll();
  if (shownDirty) {
    filterShown();
    countTotals();
    state.version += 1;
  }
  for (const render of views) render(state);
  if (events) {
    performance.measure("imgpress:events", { start: started, end: performance.now(), detail: events });
  }
}

function compare(a, b) {
  let d = 0;
  if (state.sort === "size") d = a.originalSize - b.originalSize;
  else if (state.sort === "saving") d = (saving(a) ?? -Infinity) - (saving(b) ?? -Infinity);
  if (d === 0) d = a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
  if (d === 0) d = a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
  return state.descending ? -d : d;
}

function sortAll() {
  state.all = [...state.images.values()].sort(compare);
  orderDirty = false;
  shownDirty = true;
}

function filterShown() {
  const needle = state.search.trim().toLowerCase();
  const want = state.filter;
  state.shown = state.all.filter(
    (image) => (want === "all" || displayStatus(image) === want) && (!needle || image.key.includes(needle)),
  );
  shownDirty = false;
}

function countTotals() {
  const t = { images: 0, compressed: 0, failed: 0, before: 0, after: 0 };
  for (const image of state.images.values()) {
    t.images += 1;
    t.before += image.originalSize;
    if (image.compressedSize !== null) {
      t.compressed += 1;
      t.after += image.compressedSize;
    } else {
      t.after += image.originalSize;
      if (image.status === "failed" || image.status === "larger") t.failed += 1;
    }
  }
  state.totals = t;
}

function structureChanged() {
  orderDirty = true;
  shownDirty = true;
  requestDraw();
}

// ---- changes

export function queueEvent(e) {
  queued.push(e);
  requestDraw();
}

export function beginReload() {
  loading = true;
}

// reloaded replaces every image with the server's list. Events that came
// while the list was on its way are applied on top of it.
export function reloaded(entries, failures) {
  state.images = new Map();
  early.clear();
  for (const entry of entries) state.images.set(entry.id, makeImage(entry, failures[entry.id]));
  for (const id of [...state.selected]) if (!state.images.has(id)) state.selected.delete(id);
  loading = false;
  structureChanged();
}

export function reloadFailed() {
  loading = false;
  requestDraw();
}

// added takes in the entries of images this page has just included.
export function added(entries) {
  for (const entry of entries) {
    if (state.images.has(entry.id)) continue;
    const image = makeImage(entry, "");
    state.images.set(entry.id, image);
    for (const e of early.get(entry.id) ?? []) queued.push(e);
    early.delete(entry.id);
  }
  structureChanged();
}

export function markQueued(ids) {
  for (const id of ids) {
    const image = state.images.get(id);
    if (!image || image.compressedSize !== null) continue;
    image.status = "waiting";
    image.error = "";
    changed(image);
  }
  requestDraw();
}

export function markRestored(ids) {
  for (const id of ids) {
    const image = state.images.get(id);
    if (!image || image.compressedSize === null) continue;
    image.compressedSize = null;
    image.status = "original";
    changed(image);
  }
  orderDirty = true;
  requestDraw();
}

export function forgotten(ids) {
  for (const id of ids) {
    state.images.delete(id);
    state.selected.delete(id);
  }
  structureChanged();
}

export function setQuery(change) {
  Object.assign(state, change);
  structureChanged();
}

export function setSelected(id, on) {
  if (on) state.selected.add(id);
  else state.selected.delete(id);
  state.version += 1;
  requestDraw();
}

export function selectShown(on) {
  if (on) for (const image of state.shown) state.selected.add(image.id);
  else state.selected.clear();
  state.version += 1;
  requestDraw();
}

export function setConnection(value) {
  state.connection = value;
  requestDraw();
}

// scope is what the bulk actions act on: the selection when there is one,
// else every image shown.
export function scope() {
  if (state.selected.size) {
    const ids = [...state.selected].filter((id) => state.images.has(id));
    return { ids, text: `${ids.length} selected` };
  }
  return { ids: state.shown.map((image) => image.id), text: `All ${state.shown.length} shown` };
}
