// What the digest page draws, worked out apart from React so it can be tested:
// the series of the two charts and how far a running AI brief has got.
import type { AgentRunRow, Digest } from '../api/digest';
import type { Category } from '../api/types';

export interface Series {
  labels: string[];
  values: number[];
  colors: string[];
}

const FALLBACK_COLOR = '#6366f1';

/** The seven days, oldest first, labelled "MM-DD" and the last one "今天". */
export function trendSeries(trend: Digest['trend']): Series {
  return {
    labels: trend.map((t, i) => (i === trend.length - 1 ? '今天' : t.day.slice(5))),
    values: trend.map((t) => t.count),
    colors: trend.map(() => FALLBACK_COLOR),
  };
}

/**
 * One bar per category, in the order and with the names and colours of the
 * service's category table; keys the table does not know (a newer service)
 * follow under their own key.
 */
export function categorySeries(byCategory: Digest['by_category'], categories: Map<string, Category>): Series {
  const keys = [...categories.keys(), ...Object.keys(byCategory).filter((k) => !categories.has(k))];
  return {
    labels: keys.map((k) => categories.get(k)?.label ?? k),
    values: keys.map((k) => byCategory[k] ?? 0),
    colors: keys.map((k) => categories.get(k)?.color ?? FALLBACK_COLOR),
  };
}

/** Database time stamps are UTC without a zone ("YYYY-MM-DD HH:MM:SS"). */
function utcMillis(stamp: string): number {
  return Date.parse(`${stamp.replace(' ', 'T')}Z`);
}

/**
 * The brief's agent run, when one started at or after `since` (ms; a second
 * of slack for clocks that round): its step count and status, for the
 * progress line. Runs of the user's own chats are not briefs.
 */
export function briefRun(runs: AgentRunRow[], since: number): AgentRunRow | undefined {
  return runs
    .filter((r) => r.session_id === null && r.origin !== 'ui' && r.origin !== 'api' && utcMillis(r.created_at) >= since - 1000)
    .sort((a, b) => b.id - a.id)[0];
}

/** "生成于 MM-DD HH:MM" for the stored digest's local time stamp, or null. */
export function generatedText(stamp: string | null | undefined): string | null {
  const m = stamp ? /^\d{4}-(\d\d)-(\d\d)T(\d\d):(\d\d)/.exec(stamp) : null;
  return m ? `生成于 ${m[1]}-${m[2]} ${m[3]}:${m[4]}` : null;
}
