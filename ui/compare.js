// The compare view: the original and the compressed file of one image laid
// over each other in a dialog, split by a slider (original on the left,
// compressed on the right), fitted to the window or at actual size (1:1),
// with both sizes.

import { imageURL } from "./api.js";
import { STATUS_TEXT, displayStatus, saving } from "./store.js";
import { formatBytes, formatPercent } from "./format.js";

export function createCompare(doc) {
  const el = (id) => doc.getElementById(id);
  const dialog = el("compare");
  const stage = el("compare-stage");
  const before = el("compare-before");
  const after = el("compare-after");
  const split = el("compare-split");
  const actual = el("compare-actual");
  let opener = null;

  split.addEventListener("input", () => stage.style.setProperty("--split", `${split.value}%`));
  actual.addEventListener("change", () => stage.classList.toggle("actual", actual.checked));
  el("compare-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    before.removeAttribute("src");
    after.removeAttribute("src");
    opener?.focus();
  });

  return {
    open(image) {
      opener = doc.activeElement;
      el("compare-title").textContent = image.name;
      el("compare-folder").textContent = image.folder;
      el("compare-before-size").textContent = formatBytes(image.originalSize);
      const compressed = image.compressedSize !== null;
      el("compare-after-size").textContent = compressed ? formatBytes(image.compressedSize) : "–";
      const s = saving(image);
      el("compare-note").textContent = compressed
        ? `${formatPercent(s)} smaller`
        : `No compressed file (${STATUS_TEXT[displayStatus(image)]})`;
      before.src = imageURL(image.id, "original");
      // The compressed file exists only while the image is compressed;
      // asking for it otherwise would be a 404.
      if (compressed) after.src = imageURL(image.id, "compressed");
      stage.classList.toggle("no-after", !compressed);
      split.disabled = !compressed;
      split.value = "50";
      stage.style.setProperty("--split", "50%");
      dialog.showModal();
      split.focus();
    },
  };
}
