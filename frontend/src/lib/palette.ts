// The twelve account colours the service accepts, in its order.
export const COLOR_PALETTE = [
  '#6366f1',
  '#0ea5e9',
  '#10b981',
  '#f59e0b',
  '#ef4444',
  '#8b5cf6',
  '#ec4899',
  '#14b8a6',
  '#3b82f6',
  '#f97316',
  '#84cc16',
  '#d946ef',
] as const;
