// Numbers as people read them: sizes in B, kB, MB, GB (powers of 1000) and
// shares as percentages.

const units = ["B", "kB", "MB", "GB", "TB"];

export function formatBytes(n) {
  if (!Number.isFinite(n)) return "–";
  let i = 0;
  let v = n;
  while (Math.abs(v) >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return i === 0 ? `${v} B` : `${v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0)} ${units[i]}`;
}

export function formatPercent(share) {
  return `${(share * 100).toFixed(1)} %`;
}
