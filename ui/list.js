// The list view: one row per shown image, drawn as a window. Only the rows
// in view (and a few around them) exist in the page; they are absolutely
// placed inside a block as tall as the whole list, reused as the list
// scrolls, and each redraws only when its image changed.

import { imageURL } from "./api.js";
import { STATUS_TEXT, displayStatus, reasonText, saving } from "./store.js";
import { formatBytes, formatPercent } from "./format.js";

const OVERSCAN = 6;

export function createList({ viewport, rows, empty, list, onAction, onSelect, onOpen, requestDraw }) {
  const rowHeight = () => parseFloat(getComputedStyle(rows).getPropertyValue("--row-h")) || 56;
  let height = rowHeight();
  const live = new Map(); // index in the shown list -> row element
  const spare = [];
  let lastVersion = -1;
  let lastShown = null;

  viewport.addEventListener("scroll", requestDraw, { passive: true });
  new ResizeObserver(requestDraw).observe(viewport);

  const template = document.getElementById("row-template");

  function makeRow() {
    const row = template.content.firstElementChild.cloneNode(true);
    // Every text from the server goes in through textContent or an
    // attribute, in fill().
    const q = (s) => row.querySelector(s);
    row.parts = {
      check: q(".c-sel input"),
      img: q("img"),
      name: q(".name"),
      folder: q(".folder"),
      orig: q(".orig"),
      comp: q(".comp"),
      fill: q(".bar > span"),
      pct: q(".pct"),
      badge: q(".badge"),
      reason: q(".reason"),
      compress: q('[data-act="compress"]'),
      restore: q('[data-act="restore"]'),
      remove: q('[data-act="remove"]'),
    };
    return row;
  }

  function fill(row, image, index, selected) {
    const p = row.parts;
    const status = displayStatus(image);
    const key = `${image.id}:${image.v}:${status}:${selected}`;
    if (row.dataset.index !== String(index)) {
      row.dataset.index = String(index);
      row.setAttribute("aria-rowindex", String(index + 2));
      row.style.transform = `translateY(${index * height}px)`;
    }
    if (row.key === key) return;
    const newImage = row.dataset.id !== image.id;
    row.key = key;
    row.dataset.id = image.id;
    if (newImage) {
      p.img.src = imageURL(image.id, "thumbnail");
      p.name.textContent = image.name;
      p.name.title = image.path;
      p.name.setAttribute("aria-label", `Compare ${image.name}`);
      p.folder.textContent = image.folder;
      p.check.setAttribute("aria-label", `Select ${image.name}`);
      p.compress.setAttribute("aria-label", `Compress ${image.name} again`);
      p.restore.setAttribute("aria-label", `Restore ${image.name}`);
      p.remove.setAttribute("aria-label", `Forget ${image.name}`);
    }
    p.check.checked = selected;
    row.classList.toggle("selected", selected);
    p.orig.textContent = formatBytes(image.originalSize);
    p.comp.textContent = image.compressedSize === null ? "–" : formatBytes(image.compressedSize);
    const s = saving(image);
    p.fill.style.width = s === null ? "0" : `${Math.max(0, Math.min(100, s * 100)).toFixed(1)}%`;
    p.pct.textContent = s === null ? "" : formatPercent(s);
    p.fill.parentElement.classList.toggle("empty-bar", s === null);
    p.badge.className = `badge s-${status}`;
    p.badge.textContent = STATUS_TEXT[status];
    p.reason.textContent = status === "failed" || status === "larger" ? reasonText(image.error) : "";
    p.reason.title = p.reason.textContent;
    p.restore.disabled = image.compressedSize === null;
    p.compress.disabled = status === "compressing";
    row.dataset.status = status;
  }

  function render(state) {
    const shown = state.shown;
    if (shown !== lastShown) {
      rows.style.height = `${shown.length * height}px`;
      list.setAttribute("aria-rowcount", String(shown.length + 1));
      empty.hidden = shown.length > 0;
      if (!shown.length) {
        empty.textContent = state.images.size
          ? "No image matches the search and the filter."
          : "No images yet. Name a folder above and press Add.";
      }
    }
    const first = Math.max(0, Math.floor(viewport.scrollTop / height) - OVERSCAN);
    const last = Math.min(shown.length, Math.ceil((viewport.scrollTop + viewport.clientHeight) / height) + OVERSCAN);
    // Rows that left the window go back to the spare pile. The control that
    // has the focus is remembered by image, so the focus follows its image
    // when the list is sorted or filtered anew, and a row scrolled away while
    // focused stays until the focus leaves it.
    const focused = rows.contains(document.activeElement) ? document.activeElement : null;
    const focusRowEl = focused?.closest(".row");
    const focus = focusRowEl ? { id: focusRowEl.dataset.id, selector: controlOf(focused) } : null;
    for (const [index, row] of live) {
      if (index >= first && index < last && shown === lastShown) continue;
      if (row === focusRowEl && shown[index]?.id === row.dataset.id) continue;
      live.delete(index);
      row.hidden = true;
      spare.push(row);
    }
    for (let i = first; i < last; i++) {
      let row = live.get(i);
      if (!row) {
        row = spare.pop() ?? rows.appendChild(makeRow());
        row.hidden = false;
        row.key = "";
        live.set(i, row);
      }
      fill(row, shown[i], i, state.selected.has(shown[i].id));
    }
    if (focus && (!focusRowEl.isConnected || focusRowEl.hidden || focusRowEl.dataset.id !== focus.id)) {
      for (const row of live.values()) {
        if (row.dataset.id === focus.id) row.querySelector(focus.selector)?.focus();
      }
    }
    lastShown = shown;
    lastVersion = state.version;
  }

  // controlOf names which control of a row an element is.
  function controlOf(el) {
    if (el.matches(".c-sel input")) return ".c-sel input";
    if (el.dataset.act) return `[data-act="${el.dataset.act}"]`;
    return ".name";
  }

  function rowOf(target) {
    const row = target.closest(".rows .row");
    return row && row.dataset.id ? row : null;
  }

  rows.addEventListener("click", (e) => {
    const row = rowOf(e.target);
    if (!row) return;
    const act = e.target.closest("[data-act]");
    if (act) onAction(act.dataset.act, [row.dataset.id]);
    else if (e.target.closest(".name")) onOpen(row.dataset.id);
  });
  rows.addEventListener("change", (e) => {
    const row = rowOf(e.target);
    if (row && e.target.matches(".c-sel input")) onSelect(row.dataset.id, e.target.checked);
  });

  // Arrow keys move between rows, keeping to the same control; Home and End
  // go to the first and the last row. The list scrolls along.
  function focusRow(index, selector) {
    index = Math.max(0, Math.min(lastShown.length - 1, index));
    const top = index * height;
    if (top < viewport.scrollTop) viewport.scrollTop = top;
    else if (top + height > viewport.scrollTop + viewport.clientHeight) {
      viewport.scrollTop = top + height - viewport.clientHeight;
    }
    render(currentState);
    const row = live.get(index);
    const target = row?.querySelector(selector);
    (target && !target.disabled ? target : row?.querySelector(".name"))?.focus();
  }
  let currentState = null;
  rows.addEventListener("keydown", (e) => {
    const row = rowOf(e.target);
    if (!row || !lastShown) return;
    const index = Number(row.dataset.index);
    const control = controlOf(e.target);
    const page = Math.max(1, Math.floor(viewport.clientHeight / height) - 1);
    const to = { ArrowDown: index + 1, ArrowUp: index - 1, PageDown: index + page, PageUp: index - page,
      Home: 0, End: lastShown.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    focusRow(to, control);
  });

  return {
    render(state) {
      currentState = state;
      render(state);
    },
  };
}
