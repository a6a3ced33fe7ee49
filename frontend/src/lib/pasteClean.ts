// Text pasted from word processors and web pages carries their own markup:
// conditional comments, Office namespaces, style sheets, classes and inline
// styles. The editor keeps only what its document model knows (paragraphs,
// headings, lists, quotes, links, bold and the like); this removes the rest
// before the editor reads the HTML, so nothing of it leaks in as stray text.
export function cleanPastedHtml(html: string): string {
  return html
    .replace(/<!--\[if[\s\S]*?<!\[endif\]-->/gi, '')
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<(style|script|title|xml)\b[\s\S]*?<\/\1\s*>/gi, '')
    .replace(/<(meta|link)\b[^>]*>/gi, '')
    .replace(/<\/?(o|w|m|v):[^>]*>/gi, '')
    .replace(/\s(class|style|lang|id|align|face|color|width|height)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, '')
    .replace(/<\/?(font|span)\b[^>]*>/gi, '');
}
