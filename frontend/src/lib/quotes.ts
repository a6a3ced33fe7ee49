// Plain-text mail read as the writer meant it: runs of ">"-quoted lines as
// blocks with their depth, and a guess whether the text is code or a patch
// (set in a monospace face when the user wants that).

export interface TextBlock {
  /** 0 for the writer's own text, n for n levels of ">". */
  level: number;
  lines: string[];
}

/** The quote depth of a line ("> > x" and ">> x" are both 2) and the line without its markers. */
export function quoteLevel(line: string): { level: number; text: string } {
  const m = /^((?:[ \t]{0,3}>)+) ?/.exec(line);
  if (!m) return { level: 0, text: line };
  const level = (m[1].match(/>/g) ?? []).length;
  return { level, text: line.slice(m[0].length) };
}

/** Splits a text into runs of lines of the same quote depth. */
export function splitQuotes(text: string): TextBlock[] {
  const blocks: TextBlock[] = [];
  for (const raw of text.replace(/\r\n?/g, '\n').replace(/\s+$/, '').split('\n')) {
    const { level, text: line } = quoteLevel(raw);
    const last = blocks[blocks.length - 1];
    if (last && last.level === level) last.lines.push(line);
    else blocks.push({ level, lines: [line] });
  }
  return blocks;
}

/** Lines of a quote shown before the rest folds behind "显示引用内容". */
export const QUOTE_PREVIEW_LINES = 3;

/** Whether a plain text looks like code or a patch. */
export function looksLikeCode(text: string): boolean {
  const lines = text.split(/\r?\n/).filter((l) => l.trim());
  if (lines.some((l) => /^(diff --git |index [0-9a-f]+\.\.[0-9a-f]+|@@ -\d+(,\d+)? \+\d+(,\d+)? @@)/.test(l))) return true;
  if (lines.length < 5) return false;
  const codeish = lines.filter((l) => /[{};]\s*$/.test(l) || /^( {4}|\t)\S/.test(l) || /^\s*(#include|import |def |function |class |return\b)/.test(l));
  return codeish.length / lines.length >= 0.4;
}
