/** Width of the level bar in percent: the peak × 100, at most 100 (a float device may report above 1). */
export function levelPercent(level: number): number {
  return Number.isFinite(level) ? Math.max(0, Math.min(100, level * 100)) : 0;
}
